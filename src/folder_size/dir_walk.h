// The directory walk: pre-order, depth first, in the order the streams return
// names, symbolic links below the root never followed. Every system call takes the
// full path of its target. One path buffer serves the whole walk: each level keeps
// only the length of its directory's path, so producing an entry allocates nothing.
#ifndef DIRTALLY_FOLDER_SIZE_DIR_WALK_H_
#define DIRTALLY_FOLDER_SIZE_DIR_WALK_H_

#include <dirent.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "folder_size/dir_stream.h"
#include "folder_size/posix_calls.h"
#include "folder_size/walk_item.h"

namespace dirtally {

// Deeper levels drain the shallowest open stream into memory, so a walk of any
// depth holds at most this many directory descriptors.
inline constexpr std::size_t kMaxOpenStreams = 10;

// The type from a directory record's d_type, when the record carries one.
inline std::optional<FileType> type_from_record(const dirent& record) noexcept {
#ifdef _DIRENT_HAVE_D_TYPE
  switch (record.d_type) {
    case 1: return FileType::Fifo;
    case 2: return FileType::CharDevice;
    case 4: return FileType::Directory;
    case 6: return FileType::BlockDevice;
    case 8: return FileType::Regular;
    case 10: return FileType::Symlink;
    case 12: return FileType::Socket;
    default: return std::nullopt;  // 0: unknown to the file system; 14: whiteout
  }
#else
  (void)record;
  return std::nullopt;
#endif
}

inline FileType type_from_mode(mode_t mode) noexcept {
  return static_cast<FileType>(mode & S_IFMT);
}

inline bool is_dot_or_dot_dot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What one read of a directory stream gives: a record, the end of the stream (no
// record, no error) or a read failure (no record, its error number).
struct StreamRead {
  const dirent* record = nullptr;
  int os_error = 0;
};

// An entry's file type, or the error number of the lstat that should have told it.
struct TypeRead {
  FileType type = FileType::Regular;
  int os_error = 0;
};

template <WalkCalls Calls = PosixCalls>
class DirWalk {
 public:
  // `root` holds no NUL byte, which would cut it short inside the system calls: the
  // computation refuses such a path before it walks.
  explicit DirWalk(std::string root, Calls calls = Calls{}) noexcept
      : path_(std::move(root)), calls_(calls) {
    assert(path_.find('\0') == std::string::npos);
  }

  DirWalk(DirWalk&&) noexcept = default;
  DirWalk& operator=(DirWalk&&) noexcept = default;
  DirWalk(const DirWalk&) = delete;
  DirWalk& operator=(const DirWalk&) = delete;
  // Discarding the walk closes every stream still open (each level owns its own).
  ~DirWalk() = default;

  // The next entry or walk error, or the end; after the end, the end again.
  WalkItem step();

 private:
  // A name read ahead of its turn, when its directory's stream was drained.
  struct KeptName {
    enum class Kind { Entry, TypeFailure, ReadFailure };
    Kind kind;
    std::string name;
    FileType type = FileType::Regular;
    int os_error = 0;
  };

  // One entered directory whose names are still being produced.
  struct Level {
    DirStream<Calls> stream;   // open until the end of the stream or a drain
    std::vector<KeptName> kept;  // names read by a drain, produced from `next_kept` on
    std::size_t next_kept = 0;
    std::size_t dir_len = 0;   // the directory's path is path_[0, dir_len)
    bool needs_separator = true;
    std::uint64_t depth = 0;
  };

  WalkItem root_step();
  // The live read and the drain both read names through these two, so the end
  // test, the dot filter and the type rule live in one place.
  StreamRead read_name(DirStream<Calls>& stream);
  // The type rule: d_type when the record carries one, else lstat of `path`, the
  // entry's full path.
  TypeRead entry_type(const dirent& record, const char* path);
  WalkItem read_live(Level& level);
  WalkItem read_kept(Level& level);
  // Makes path_ the path of `name` inside `level`'s directory.
  void set_child_path(const Level& level, std::string_view name);
  WalkItem produce_entry(std::uint64_t depth, FileType type);
  void enter_directory(std::uint64_t depth);
  void drain_shallowest_stream();
  void close_top_level();

  static WalkItem entry_item(std::string_view path, std::uint64_t depth, FileType type) {
    WalkItem item;
    item.kind = WalkItem::Kind::Entry;
    item.entry = WalkEntry{path, depth, type};
    return item;
  }
  static WalkItem error_item(std::optional<std::string> path, int os_error) {
    WalkItem item;
    item.kind = WalkItem::Kind::Error;
    item.error = WalkError{std::move(path), os_error};
    return item;
  }
  static WalkItem end_item() { return WalkItem{}; }

  std::string path_;  // the root path at first, then the path of the latest item
  std::vector<Level> levels_;
  std::optional<WalkError> pending_open_error_;
  std::size_t open_streams_ = 0;
  bool root_done_ = false;  // the root's item has been produced
  [[no_unique_address]] Calls calls_;
};

template <WalkCalls Calls>
WalkItem DirWalk<Calls>::step() {
  if (!root_done_) return root_step();
  if (pending_open_error_) {
    WalkError error = std::move(*pending_open_error_);
    pending_open_error_.reset();
    return error_item(std::move(error.path), error.os_error);
  }
  while (!levels_.empty()) {
    Level& top = levels_.back();
    WalkItem item = top.stream.is_open() ? read_live(top) : read_kept(top);
    if (item.kind != WalkItem::Kind::End) return item;
    close_top_level();
  }
  return end_item();
}

template <WalkCalls Calls>
WalkItem DirWalk<Calls>::root_step() {
  root_done_ = true;
  struct stat st;
  if (calls_.lstat(path_.c_str(), &st) != 0) {
    const int os_error = errno;
    return error_item(path_, os_error);
  }
  const FileType type = type_from_mode(st.st_mode);
  bool enter = type == FileType::Directory;
  if (type == FileType::Symlink) {
    // A root link is followed; the entry keeps the link's own type.
    if (calls_.stat(path_.c_str(), &st) != 0) {
      const int os_error = errno;
      return error_item(path_, os_error);
    }
    enter = S_ISDIR(st.st_mode);
  }
  if (enter) enter_directory(0);
  return entry_item(path_, 0, type);
}

template <WalkCalls Calls>
StreamRead DirWalk<Calls>::read_name(DirStream<Calls>& stream) {
  for (;;) {
    errno = 0;
    const dirent* record = calls_.read_dir(stream.get());
    if (record == nullptr) return StreamRead{nullptr, errno};
    if (!is_dot_or_dot_dot(record->d_name)) return StreamRead{record, 0};
  }
}

template <WalkCalls Calls>
TypeRead DirWalk<Calls>::entry_type(const dirent& record, const char* path) {
  if (std::optional<FileType> type = type_from_record(record)) return TypeRead{*type, 0};
  struct stat st;
  if (calls_.lstat(path, &st) != 0) {
    const int os_error = errno;
    return TypeRead{FileType::Regular, os_error};
  }
  return TypeRead{type_from_mode(st.st_mode), 0};
}

template <WalkCalls Calls>
WalkItem DirWalk<Calls>::read_live(Level& level) {
  const StreamRead read = read_name(level.stream);
  if (read.record == nullptr) {
    if (read.os_error == 0) return end_item();
    // After a read failure the directory counts as finished.
    level.stream.close();
    --open_streams_;
    return error_item(std::nullopt, read.os_error);
  }
  set_child_path(level, read.record->d_name);
  const TypeRead type = entry_type(*read.record, path_.c_str());
  if (type.os_error != 0) return error_item(path_, type.os_error);
  return produce_entry(level.depth + 1, type.type);
}

template <WalkCalls Calls>
WalkItem DirWalk<Calls>::read_kept(Level& level) {
  if (level.next_kept == level.kept.size()) return end_item();
  KeptName& kept = level.kept[level.next_kept++];
  if (kept.kind == KeptName::Kind::ReadFailure) return error_item(std::nullopt, kept.os_error);
  set_child_path(level, kept.name);
  if (kept.kind == KeptName::Kind::TypeFailure) return error_item(path_, kept.os_error);
  return produce_entry(level.depth + 1, kept.type);
}

template <WalkCalls Calls>
void DirWalk<Calls>::set_child_path(const Level& level, std::string_view name) {
  path_.resize(level.dir_len);
  if (level.needs_separator) path_.push_back('/');
  path_.append(name);
}

template <WalkCalls Calls>
WalkItem DirWalk<Calls>::produce_entry(std::uint64_t depth, FileType type) {
  // Entering before returning: the directory's stream opens when its entry is
  // produced, and a failure to open it is the very next item.
  if (type == FileType::Directory) enter_directory(depth);
  return entry_item(path_, depth, type);
}

template <WalkCalls Calls>
void DirWalk<Calls>::enter_directory(std::uint64_t depth) {
  if (open_streams_ == kMaxOpenStreams) drain_shallowest_stream();
  DIR* stream = calls_.open_dir(path_.c_str());
  if (stream == nullptr) {
    const int os_error = errno;
    pending_open_error_ = WalkError{path_, os_error};
    return;
  }
  ++open_streams_;
  Level level;
  level.stream = DirStream<Calls>(stream, calls_);
  level.dir_len = path_.size();
  level.needs_separator = path_.empty() || path_.back() != '/';
  level.depth = depth;
  levels_.push_back(std::move(level));
}

// Reads the shallowest open stream to its end, running the type rule now, and
// closes it; its names are produced later in the same order.
template <WalkCalls Calls>
void DirWalk<Calls>::drain_shallowest_stream() {
  Level* level = nullptr;
  for (Level& candidate : levels_) {
    if (candidate.stream.is_open()) {
      level = &candidate;
      break;
    }
  }
  if (level == nullptr) return;
  std::string child(path_, 0, level->dir_len);
  if (level->needs_separator) child.push_back('/');
  const std::size_t child_dir_len = child.size();
  for (;;) {
    const StreamRead read = read_name(level->stream);
    if (read.record == nullptr) {
      if (read.os_error != 0) level->kept.push_back({KeptName::Kind::ReadFailure, {}, FileType::Regular, read.os_error});
      break;
    }
    child.resize(child_dir_len);
    child.append(read.record->d_name);
    const TypeRead type = entry_type(*read.record, child.c_str());
    KeptName kept{type.os_error == 0 ? KeptName::Kind::Entry : KeptName::Kind::TypeFailure,
                  std::string(read.record->d_name), type.type, type.os_error};
    level->kept.push_back(std::move(kept));
  }
  level->stream.close();
  --open_streams_;
}

template <WalkCalls Calls>
void DirWalk<Calls>::close_top_level() {
  if (levels_.back().stream.is_open()) --open_streams_;
  levels_.pop_back();
}

extern template class DirWalk<PosixCalls>;

}  // namespace dirtally

#endif  // DIRTALLY_FOLDER_SIZE_DIR_WALK_H_
