// A small stand-in for a game server's console, packed by the tests into a
// "server.jar": it reads server.properties, listens on the game port, writes
// every console line's answer to standard output and to logs/latest.log, and
// reads commands from standard input line by line.
//
//   say <text>   logs "[Server] <text>"
//   list         logs "There are N of a max of M players online: a, b"
//                (M is max-players; the names are the lines of fake-players.txt)
//   stop         logs "Stopping the server" and exits with status 0
//   save-off, save-all [flush], save-on
//                log what the real console answers ("Automatic saving is now
//                disabled", "Saving the game (this may take a moment!)" and
//                "Saved the game", "Automatic saving is now enabled")
//   anything else logs "Unknown or incomplete command: <line>"
//
// At the end of standard input it keeps running until it is terminated.
import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.FileWriter;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.LocalTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Properties;

public class FakeServer {
  private static PrintWriter log;
  private static final DateTimeFormatter CLOCK = DateTimeFormatter.ofPattern("HH:mm:ss");

  private static synchronized void info(String msg) {
    String line = "[" + LocalTime.now().format(CLOCK) + "] [Server thread/INFO]: " + msg;
    System.out.println(line);
    System.out.flush();
    log.println(line);
    log.flush();
  }

  private static List<String> players() {
    List<String> names = new ArrayList<>();
    try {
      for (String l : Files.readAllLines(Paths.get("fake-players.txt"), StandardCharsets.UTF_8)) {
        if (!l.trim().isEmpty()) names.add(l.trim());
      }
    } catch (IOException e) {
      // no players online
    }
    return names;
  }

  public static void main(String[] args) throws Exception {
    long start = System.nanoTime();
    Files.createDirectories(Paths.get("logs"));
    log = new PrintWriter(new FileWriter("logs/latest.log", StandardCharsets.UTF_8, false));
    Properties props = new Properties();
    try (FileInputStream in = new FileInputStream("server.properties")) {
      props.load(in);
    }
    int port = Integer.parseInt(props.getProperty("server-port", "25565").trim());
    int max = Integer.parseInt(props.getProperty("max-players", "20").trim());
    info("Starting minecraft server version 1.21.10");
    info("Starting Minecraft server on *:" + port);
    ServerSocket listener = new ServerSocket(port);
    Thread accept = new Thread(() -> {
      while (true) {
        try (Socket s = listener.accept()) {
          // a connection is accepted and closed again
        } catch (IOException e) {
          return;
        }
      }
    });
    accept.setDaemon(true);
    accept.start();
    info(String.format(Locale.ROOT, "Done (%.3fs)! For help, type \"help\"", (System.nanoTime() - start) / 1e9));

    BufferedReader console = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = console.readLine()) != null) {
      line = line.trim();
      if (line.isEmpty()) continue;
      if (line.equals("stop")) {
        info("Stopping the server");
        listener.close();
        System.exit(0);
      } else if (line.equals("list")) {
        List<String> names = players();
        info("There are " + names.size() + " of a max of " + max + " players online: " + String.join(", ", names));
      } else if (line.equals("save-off")) {
        info("Automatic saving is now disabled");
      } else if (line.equals("save-on")) {
        info("Automatic saving is now enabled");
      } else if (line.equals("save-all") || line.equals("save-all flush")) {
        info("Saving the game (this may take a moment!)");
        info("Saved the game");
      } else if (line.startsWith("say ")) {
        info("[Server] " + line.substring(4));
      } else {
        info("Unknown or incomplete command: " + line);
      }
    }
    Thread.sleep(Long.MAX_VALUE);
  }
}
