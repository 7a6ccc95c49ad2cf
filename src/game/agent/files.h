#pragma once
// The file manager of a game server, done by the root agent on descriptors.
// The server folder belongs to the game's user, who may plant anything in it:
// links to files and folders elsewhere, hard links to files it could not
// otherwise reach, FIFOs, devices, names with control characters. Every
// operation therefore starts from a descriptor of the server folder and
// resolves paths below it without following any link (openat2 with
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|RESOLVE_NO_MAGICLINKS, or a walk of
// O_NOFOLLOW opens where the kernel lacks openat2); a file is opened only when
// it is a regular file with a single link, never waiting on a pipe or device;
// links themselves are listed, renamed and removed but never followed; new
// files and folders belong to the folder's owner (the game's user).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/machine.h"
#include "agent/records.h"
#include "core/error.h"
#include "core/fd.h"
#include "game/agent/files_records.h"
#include "game/agent/safedir.h"

namespace panel::game::agent {

using panel::Fd;
using panel::agent::Machine;

// The checked form of a relative path: its components, none empty, ".", ".."
// or longer than 255 bytes, each valid UTF-8 without control characters.
// "" and "/" are the folder itself (no components).
Result<std::vector<std::string>> splitRelPath(std::string_view path);
// Whether a name may be taken by the file actions (UTF-8, no control
// characters, not "." or "..", 1–255 bytes).
bool fileNameOK(std::string_view name);

// The server folder of id, opened without following a link.
Result<Fd> openServerRoot(std::string_view id);

// Opens the folder of components [0, n) below root, never through a link.
Result<Fd> openDirAt(int root, const std::vector<std::string>& parts, size_t n);
// Opens a regular file with one link below dir for reading (O_NONBLOCK, so a
// FIFO never blocks), fstat into *st.
Result<Fd> openRegularAt(int dir, const std::string& name, struct stat* st);

// Free bytes for an unprivileged writer on the file system of fd.
Result<uint64_t> freeBytes(int fd);
// "nicht genug freier Speicher …" unless need bytes fit on fd's file system.
Status checkSpace(int fd, uint64_t need);

// Whether openat2 is used (false: the O_NOFOLLOW walk); tests force the walk.
bool filesUseOpenat2();
void setFilesOpenat2ForTest(bool on);

// ---- the actions (registered in register.cpp) -----------------------------

Result<FileList> filesListAction(Machine& m, bool test, std::string_view params);
Result<FileText> filesReadAction(Machine& m, bool test, std::string_view params);
Result<FileText> filesWriteAction(Machine& m, bool test, std::string_view params);
Status filesMkdirAction(Machine& m, bool test, std::string_view params);
Status filesMoveAction(Machine& m, bool test, std::string_view params);
Status filesDeleteAction(Machine& m, bool test, std::string_view params);
Result<panel::agent::JobStarted> filesUnpackAction(Machine& m, bool test, std::string_view params);
// Upload: open gives a token and, beside the reply, a descriptor of a fresh
// hidden file in the target folder to write exactly size bytes into; done
// checks the size and renames it into place; abort removes it.
Result<FileUploadTicket> filesUploadAction(Machine& m, bool test, std::string_view params);
Status filesUploadDoneAction(Machine& m, bool test, std::string_view params);
Status filesUploadAbortAction(Machine& m, bool test, std::string_view params);
// Download: beside the reply the read end of a pipe that a thread of the
// agent fills with the file's bytes or a ZIP of the folder.
Result<FileDownload> filesDownloadAction(Machine& m, bool test, std::string_view params);

// The work of the actions on an open server folder (tests call these).
Result<FileList> listFiles(int root, std::string_view path);
Result<FileText> readText(int root, std::string_view path);
Result<FileText> writeText(int root, std::string_view path, std::string_view content, std::string_view version);
Status makeFolder(int root, std::string_view path);
Status moveEntry(int root, std::string_view from, std::string_view to);
Status deleteEntry(int root, std::string_view path);
// Writes a ZIP of the folder path (links, pipes, devices, odd names and
// files with more than one link left out) to out; stored entries, ZIP64
// where sizes or offsets need it.
Status zipFolder(int root, std::string_view path, int out);
// Copies the regular file path to out (exactly its size at opening).
Result<Fd> openForDownload(int root, std::string_view path, FileDownload* info);

// Upload without a socket: open returns the write descriptor and the token.
Result<std::pair<Fd, std::string>> openUpload(std::string_view id, std::string_view path, uint64_t size,
                                              bool overwrite);
Status finishUpload(std::string_view id, std::string_view token);
Status abortUpload(std::string_view id, std::string_view token);

}  // namespace panel::game::agent
