#pragma once
// A "server.properties" file read and written the way Java's Properties
// format escapes it, for editing a few keys of a file that the game, its
// plugins or an administrator wrote: every line the edit does not touch
// (comments, blank lines, unknown keys, odd spacing, CRLF line ends, escapes)
// keeps its exact bytes and its place.
//
// Reading follows Properties.load: natural lines end at LF, CR or CRLF; a
// line ending in an odd number of backslashes continues on the next one
// (whose leading blanks are dropped); lines starting with '#' or '!' are
// comments; the key ends at the first unescaped '=', ':' or blank; escapes
// \t \n \r \f \uXXXX, and a backslash before any other character stands for
// that character. The bytes are UTF-8 when they are valid UTF-8, else
// ISO-8859-1 (the format's own charset). Keys and values come out as UTF-8.
//
// Writing follows Properties.store: a changed line is "key=value" with
// '\\', '=', ':', '#', '!', blanks in keys, a leading blank in values and
// every character outside printable ASCII escaped (\uXXXX), so the file stays
// ASCII whatever the reader's charset, ended like the file's first line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panel::game::agent {

// One logical line: its exact bytes (line ends included) and, for an entry,
// the decoded key and value.
struct PropLine {
  std::string raw;
  bool entry = false;
  std::string key, value;
};

class PropFile {
 public:
  static PropFile Parse(std::string_view text);

  // The file's bytes: the untouched lines exactly as read.
  std::string Render() const;
  // The value of key (the last line of it wins, as when the game reads it).
  std::optional<std::string> Get(std::string_view key) const;
  // Every key once, in the order of first appearance, with its value.
  std::vector<std::pair<std::string, std::string>> Entries() const;
  // Sets key: every line of it becomes "key=value"; a missing key is
  // appended as the last line.
  void Set(std::string_view key, std::string_view value);
  // Removes every line of key; false when there was none.
  bool Remove(std::string_view key);

  const std::vector<PropLine>& Lines() const { return lines_; }

 private:
  std::vector<PropLine> lines_;
  std::string eol_ = "\n";  // the end of the first line, for new lines
};

// "key=value" as Properties.store writes it, without the line end.
std::string PropertyLine(std::string_view key, std::string_view value);

}  // namespace panel::game::agent
