#pragma once
// The records of the file actions of a game server (gs.files.*) that the web
// panel sends or reads. Paths are relative to the server's folder, components
// joined by "/", "" for the folder itself. On the core alone, so the web panel
// shares them without linking the actions.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace panel::game::agent {

// Largest text file shown and saved through the editor.
inline constexpr uint64_t kMaxTextBytes = 2 << 20;
// Largest file one upload writes.
inline constexpr uint64_t kMaxUploadBytes = 2ull << 30;

// {"id", "path"}: list, read, delete, make a folder, download.
struct FilePathParams {
  std::string ID;
  std::string Path;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("path", Path);
  }
};

// One entry of a folder. Type: "dir", "file", "link", "other" (pipe, device,
// socket). Odd: the name holds control characters or is not UTF-8; it is
// listed (with such bytes replaced) but no action takes it.
struct FileEntry {
  std::string Name;
  std::string Type;
  uint64_t Size = 0;
  std::string Modified;  // RFC 3339
  bool Odd = false;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("type", Type);
    v("size", Size);
    v("modified", Modified);
    v("odd", Odd, json::kOmitEmpty);
  }
};

// A folder's entries, folders first, then by name; Truncated when the folder
// held more than the listing takes.
struct FileList {
  std::string Path;
  std::vector<FileEntry> Entries;
  bool Truncated = false;
  template <class V>
  void json(V& v) {
    v("path", Path);
    v("entries", Entries);
    v("truncated", Truncated, json::kOmitEmpty);
  }
};

// A text file as the editor gets it; Version names this content (its SHA-256)
// and goes back with the save.
struct FileText {
  std::string Content;
  std::string Version;
  uint64_t Size = 0;
  template <class V>
  void json(V& v) {
    v("content", Content);
    v("version", Version);
    v("size", Size);
  }
};

// Saves content to path. Version: that of the content the editor started
// from; empty for a new file, which must not exist yet.
struct FileWriteParams {
  std::string ID;
  std::string Path;
  std::string Content;
  std::string Version;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("path", Path);
    v("content", Content);
    v("version", Version);
  }
};

// Renames or moves From to To (both inside the server); To must not exist.
struct FileMoveParams {
  std::string ID;
  std::string From;
  std::string To;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("from", From);
    v("to", To);
  }
};

// Unpacks the archive Path (.zip, .tar.gz, .tgz) into the folder Dest.
struct FileUnpackParams {
  std::string ID;
  std::string Path;
  std::string Dest;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("path", Path);
    v("dest", Dest);
  }
};

// Opens an upload of Size bytes to Path; Overwrite allows replacing a file.
struct FileUploadParams {
  std::string ID;
  std::string Path;
  uint64_t Size = 0;
  bool Overwrite = false;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("path", Path);
    v("size", Size);
    v("overwrite", Overwrite);
  }
};

// The upload's name in the agent; the descriptor to write comes beside it.
struct FileUploadTicket {
  std::string Token;
  template <class V>
  void json(V& v) {
    v("token", Token);
  }
};

struct FileUploadDone {
  std::string ID;
  std::string Token;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("token", Token);
  }
};

// What a download delivers through the descriptor beside the reply: Kind
// "file" (exactly Size bytes) or "zip" (a folder as ZIP, length unknown).
struct FileDownload {
  std::string Kind;
  std::string Name;
  uint64_t Size = 0;
  template <class V>
  void json(V& v) {
    v("kind", Kind);
    v("name", Name);
    v("size", Size);
  }
};

}  // namespace panel::game::agent
