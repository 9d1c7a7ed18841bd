// The files a run writes beside the recovered one (the --json summary, the --plot picture, the
// audio kept by --keep-partial). Each is checked before the run begins, so that a path that could
// only end in harm or in a lost file stops the run before any work, and each is written whole at
// the end to a hidden temporary in its own directory, then renamed into place: it never lands on
// the recording, on another file of the run or on an existing file the user did not give up, and
// a run that fails half-way leaves no half-written file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Identity of a file: its device and inode.
struct NodeId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NodeId&) const = default;
};

// The identity of the file at `path` (links followed), or of the open descriptor `fd`; none when
// it cannot be had.
std::optional<NodeId> node_of(const std::string& path);
std::optional<NodeId> node_of_fd(int fd);

class SideFile {
  public:
    // Checks `path`, given with `option` (named in the reason): its directory must exist and take
    // new files; the name must not be the recording, a directory, a symbolic link or another file
    // that is not regular, nor an existing regular file unless `overwrite`. A character device or
    // a FIFO (/dev/null, /dev/stdout) is written as it is, without a temporary. Returns none with
    // `why` set (one line: the path and the reason) when the path cannot be used.
    static std::optional<SideFile> check(const std::string& option, const std::string& path,
                                         const std::optional<NodeId>& recording, bool overwrite,
                                         std::string& why);

    SideFile(SideFile&& o) noexcept;
    SideFile& operator=(SideFile&& o) noexcept;
    SideFile(const SideFile&) = delete;
    SideFile& operator=(const SideFile&) = delete;
    ~SideFile();

    const std::string& path() const { return path_; }
    const std::string& option() const { return option_; }
    // The directory it goes into and its name there (for a stream: the device itself).
    const NodeId& dir() const { return dir_id_; }
    const std::string& name() const { return name_; }
    bool is_stream() const { return stream_; }
    // True when the two name one place: the same name in the same directory, or one device.
    bool same_place(const SideFile& o) const;

    // Writes `bytes` as the file's whole contents. The first write puts a new file in place only
    // if the name is still free (or, with `overwrite`, over the file that was there at the check);
    // later writes replace the run's own file. Returns false with `why` set when the file could
    // not be written; the temporary is then gone and what was there before is as it was.
    bool write(std::string_view bytes, std::string& why);
    // The same for a writer that makes a file by its path (given the temporary's path, it returns
    // false with its own one-line reason); the temporary's path in the reason is replaced by the
    // file's own.
    bool write_with(const std::function<bool(const std::string& path, std::string& why)>& writer,
                    std::string& why);

  private:
    SideFile() = default;
    bool put_in_place(const std::string& tmp, std::string& why);

    std::string option_;
    std::string path_;      // as given
    std::string dir_path_;  // its directory as given ("." when none)
    std::string name_;      // the last component
    std::string extension_; // kept at the end of the temporary's name (the picture's format)
    int dir_fd_ = -1;
    NodeId dir_id_;
    bool stream_ = false;
    bool overwrite_ = false;
    std::optional<NodeId> replaces_; // the existing file that may be replaced (with overwrite)
    std::optional<NodeId> ours_;     // the file this run put in place
};

} // namespace tolvane
