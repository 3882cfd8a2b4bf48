// Parameter data of networks: parameter files and streams (the bytes of the
// stored parameters in value-id order, nothing else), swap directories (one
// file per parameter named by its value id), lazy loading and the MD5.
// Files are replaced as a whole (AtomicFile), by saves holding the locks of
// their folders: a source read lazily reads the file it checked or nothing
// (ReadableFile), and a failed save changes no file.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include "orvane-utils/atomic_file.h"
#include "orvane-utils/files.h"
#include "serialize_internal.h"

namespace orvane {
namespace zemi {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kChunk = uint64_t{1} << 20;

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    ORVANE_CHECK(ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1,
                 "cannot start an MD5 digest");
  }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const uint8_t* data, uint64_t bytes) {
    if (bytes != 0) EVP_DigestUpdate(ctx_, data, bytes);
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
      text.push_back(kDigits[digest[i] >> 4]);
      text.push_back(kDigits[digest[i] & 15]);
    }
    return text;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string paramsText(const Params& p) {
  return fmt::format("Params \"{}\" (value {})", p->name, p->v_id);
}

// An allocator that leaves the elements a container makes as they are
// instead of filling them with zeros: the buffers of parameter data it makes
// are written whole by whoever makes them.
template <typename T>
struct LeftAsMade : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftAsMade<U>;
  };
  LeftAsMade() = default;
  template <typename U>
  LeftAsMade(const LeftAsMade<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// Bytes of parameter data.
using Bytes = std::vector<uint8_t, LeftAsMade<uint8_t>>;

// Reads exactly `bytes` bytes from `in`, growing the buffer only with what
// arrives, so a stream that claims more than it holds costs no more memory
// than it sends.
Bytes readExactly(std::istream& in, uint64_t bytes, uint64_t& total_read, uint64_t total_expected) {
  Bytes buffer;
  uint64_t got = 0;
  while (got < bytes) {
    const uint64_t want = std::min(bytes - got, std::max<uint64_t>(got, kChunk));
    buffer.resize(static_cast<std::size_t>(got + want));
    in.read(reinterpret_cast<char*>(buffer.data() + got), static_cast<std::streamsize>(want));
    const auto n = static_cast<uint64_t>(in.gcount());
    got += n;
    total_read += n;
    ORVANE_CHECK(n == want, "the parameter data ends after {} of {} bytes", total_read,
                 total_expected);
  }
  return buffer;
}

// A buffer that a parameter can own.
std::shared_ptr<uint8_t> ownBuffer(Bytes bytes) {
  if (bytes.empty()) return std::shared_ptr<uint8_t>(new uint8_t[1](), std::default_delete<uint8_t[]>());
  auto holder = std::make_shared<Bytes>(std::move(bytes));
  return std::shared_ptr<uint8_t>(holder, holder->data());
}

void installData(const Params& p, Bytes bytes) {
  Params target = p;
  const uint64_t size = bytes.size();
  if (p->swap) {
    std::shared_ptr<uint8_t> stored = ParamsBufferStorage::GetInstance().mallocShared(size, p->v_id);
    if (size != 0) std::memcpy(stored.get(), bytes.data(), size);
    target.resetData(std::move(stored), size);
  } else {
    target.resetData(ownBuffer(std::move(bytes)), size);
  }
  target.setLazy(false);
}

// `path` made absolute, so that a later read finds it whatever the working
// folder is then.
std::string absolutePath(const std::string& path, const char* what) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  ORVANE_CHECK(!error, "cannot read the {} {}: {}", what, path, error.message());
  return absolute.string();
}

// Streams the data of a lazy source (from the file it checked) to `chunk`.
void readSource(const NetworkNode::LazySource& source,
                const std::function<void(const uint8_t*, uint64_t)>& chunk) {
  const uint64_t got = source.file->read(source.offset, source.bytes, chunk, "parameter file", source.crc);
  ORVANE_CHECK(got == source.bytes, "the parameter file {} ends before the data of {}", source.path,
               paramsText(source.params));
}

std::string swapFileName(const std::string& dir, int64_t v_id) {
  return (fs::path(dir) / std::to_string(v_id)).string();
}

// Calls `chunk` with the data of `p` (its type's byte size), from memory or
// from its lazy source in `net` (may be null). Error when there is none or
// less than the type takes; a parameter whose type changed since its data was
// loaded is never written with the size of its old type.
void paramsData(const NetworkNode* net, const Params& p,
                const std::function<void(const uint8_t*, uint64_t)>& chunk) {
  const uint64_t bytes = p.dataBytes();
  const NetworkNode::LazySource* lazy = nullptr;
  if (net != nullptr && p->data == nullptr) {
    const auto found = net->lazy_sources.find(p.get());
    if (found != net->lazy_sources.end()) lazy = &found->second;
  }
  if (lazy != nullptr) {
    const NetworkNode::LazySource& source = *lazy;
    ORVANE_CHECK(source.bytes >= bytes, "{} holds {} bytes in {}, but its type takes {}",
                 paramsText(p), source.bytes, source.path, bytes);
    const std::optional<uint32_t> crc = bytes == source.bytes ? source.crc : std::nullopt;
    readSource(NetworkNode::LazySource{p, source.path, source.offset, bytes, source.file, crc}, chunk);
    return;
  }
  ORVANE_CHECK(p->data != nullptr, "{} has no data", paramsText(p));
  ORVANE_CHECK(p->data_bytes >= bytes, "{} holds {} bytes, but its type takes {}", paramsText(p),
               p->data_bytes, bytes);
  chunk(p->data.get(), bytes);
}

struct PlannedLoad {
  Params params;
  Bytes data;
};

// The MD5 `digest` of `total` bytes of parameter data read from `place`
// must be the one the network records, where the recorded one speaks for
// data of that size; the network then records it.
void checkRecordedMd5(NetworkNode* net, const std::string& digest, uint64_t total, const std::string& place) {
  if (!net->params_md5.empty() && net->params_bytes == total) {
    ORVANE_CHECK(digest == net->params_md5, "the MD5 of {} is {}, but the network records {}", place, digest,
                 net->params_md5);
  }
  net->params_md5 = digest;
}

// The next `bytes` bytes of parameter data, `read` counting all read so far
// of `total`; Error when the data ends before them.
using ReadNext = std::function<Bytes(uint64_t bytes, uint64_t& read, uint64_t total)>;

// Reads the stored parameters' data through `next` (sizes already checked
// against a file, or not at all for a stream), checks the MD5, then installs it.
void loadFrom(NetworkNode* net, const ReadNext& next, bool calc_md5) {
  const std::vector<Params> stored = netdetail::storedParams(net);
  const uint64_t total = netdetail::paramsBytes(stored);
  Md5 md5;
  uint64_t read = 0;
  std::vector<PlannedLoad> planned;
  planned.reserve(stored.size());
  for (const Params& p : stored) {
    Bytes data = next(p.dataBytes(), read, total);
    if (calc_md5) md5.update(data.data(), data.size());
    planned.push_back(PlannedLoad{p, std::move(data)});
  }
  if (calc_md5) checkRecordedMd5(net, md5.hex(), total, "the parameter data");
  for (PlannedLoad& load : planned) {
    installData(load.params, std::move(load.data));
    net->lazy_sources.erase(load.params.get());
  }
  net->params_bytes = total;
}

// Reads the data of lazy `sources` (`total` bytes from `place`) for their MD5,
// which must be the one the network records, and keeps the CRC-32 of each
// source's data, which every later read of it is compared with. Sources that
// follow each other in one file are read in one pass (one check of the file,
// reads of its buffer's size), each byte counted in the CRC of its source.
void checkSources(NetworkNode* net, std::vector<NetworkNode::LazySource>& sources, uint64_t total,
                  const std::string& place) {
  Md5 md5;
  uint64_t read = 0;
  for (std::size_t first = 0; first < sources.size();) {
    std::size_t end = first + 1;
    uint64_t span = sources[first].bytes;
    while (end < sources.size() && sources[end].file == sources[first].file &&
           sources[end].offset == sources[first].offset + span) {
      span += sources[end].bytes;
      ++end;
    }
    std::size_t at = first;  // the source the next byte belongs to
    uint64_t left = sources[at].bytes;
    uint32_t crc = 0;
    auto next = [&] {  // the source `at` is read whole
      sources[at].crc = crc;
      crc = 0;
      if (++at < end) left = sources[at].bytes;
    };
    while (at < end && left == 0) next();
    const uint64_t got = sources[first].file->read(sources[first].offset, span, [&](const uint8_t* data, uint64_t n) {
      md5.update(data, n);
      while (n != 0 && at < end) {
        const uint64_t part = std::min(n, left);
        crc = Crc32(crc, data, part);
        data += part;
        n -= part;
        left -= part;
        while (at < end && left == 0) next();
      }
    }, "parameter file");
    read += got;
    ORVANE_CHECK(got == span, "the parameter data ends after {} of {} bytes", read, total);
    first = end;
  }
  checkRecordedMd5(net, md5.hex(), total, place);
}

// A parameter file (`path`, of `size` bytes) must hold exactly the data of
// the network's parameters; returns that size.
uint64_t checkFileFits(const NetworkNode* net, uint64_t size, const std::string& path) {
  const uint64_t total = netdetail::paramsBytes(net);
  ORVANE_CHECK(size == total, "the parameter file {} has {} bytes, but the network's parameters take {}", path,
               size, total);
  return total;
}

}  // namespace

namespace netdetail {

uint64_t paramsBytes(const NetworkNode* net) { return paramsBytes(storedParams(net)); }

uint64_t paramsBytes(const std::vector<Params>& stored) {
  uint64_t total = 0;
  for (const Params& p : stored) {
    const uint64_t bytes = p.dataBytes();
    ORVANE_CHECK(total <= std::numeric_limits<uint64_t>::max() - bytes,
                 "the parameter data of the network is too large");
    total += bytes;
  }
  return total;
}

ParamsWritten writeParamsData(const NetworkNode* net, const std::vector<Params>& stored,
                              std::ostream& stream) {
  Md5 md5;
  ParamsWritten written;
  for (const Params& p : stored) {
    paramsData(net, p, [&](const uint8_t* data, uint64_t n) {
      md5.update(data, n);
      stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
      AtomicFile::CheckWritten(stream, "writing the parameter data to the stream failed");
      written.bytes += n;
    });
  }
  written.md5 = md5.hex();
  return written;
}

std::string paramsMd5(const NetworkNode* net) {
  Md5 md5;
  for (const Params& p : storedParams(net)) {
    paramsData(net, p, [&](const uint8_t* data, uint64_t n) { md5.update(data, n); });
  }
  return md5.hex();
}

}  // namespace netdetail

// ---------------------------------------------------------------------------
// Writing

namespace {

// The members that read or write parameter files (and the lazy sources they
// follow) run one at a time in the process, so threads saving one network
// never work on its sources at once. None of them calls back into Python.
std::recursive_mutex& paramsFilesMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

// One save of the stored parameters' data into a parameter file or a swap
// directory. It holds the locks of every folder it writes in (or moves from)
// before it writes anything. Every new file is written aside first; commit()
// puts them in place together and then makes the lazy sources follow: a
// source in a file that was replaced reads the new file, so the network holds
// no file that is gone. Dropping a save that was not committed changes nothing.
class ParamsSave {
 public:
  explicit ParamsSave(NetworkNode* net) : net_(net) {}

  // `with`: the network JSON file saved in the same set, or null.
  void toFile(const std::string& file_path, const std::string* with) {
    CheckPathHoldsNoNul(file_path, "cannot write the parameter file");
    std::vector<fs::path> files = {file_path};
    if (with != nullptr) files.emplace_back(*with);
    locks_.emplace(files, "parameter file");
    AtomicFile file(file_path, "parameter file");
    uint64_t offset = 0;
    for (const Params& p : netdetail::storedParams(net_)) {
      const uint64_t bytes = p.dataBytes();
      placed_.push_back(Placed{p, file.target(), offset, bytes, 0, write(p, file)});
      offset += bytes;
    }
    file.close();
    files_.push_back(std::move(file));
  }

  void toDir(const std::string& dest_path, bool move, const std::string* with) {
    CheckPathHoldsNoNul(dest_path, "cannot write the parameter directory");
    move_ = move;
    dir_ = true;
    std::error_code error;
    fs::create_directories(dest_path, error);
    ORVANE_CHECK(!error, "cannot make the parameter directory {}: {}", dest_path, error.message());
    ORVANE_CHECK(KindOfPath(dest_path, "the parameter directory") == PathKind::kFolder,
                 "cannot make the parameter directory {}", dest_path);
    const std::vector<Params> stored = netdetail::storedParams(net_);
    std::vector<fs::path> files;
    for (const Params& p : stored) {
      files.push_back(swapFileName(dest_path, p->v_id));
      const auto lazy = net_->lazy_sources.find(p.get());
      if (move && lazy != net_->lazy_sources.end()) files.emplace_back(lazy->second.path);
    }
    if (with != nullptr) files.emplace_back(*with);
    locks_.emplace(files, "parameter file");
    for (const Params& p : stored) {
      const fs::path target = swapFileName(dest_path, p->v_id);
      const uint64_t bytes = p.dataBytes();
      placed_.push_back(Placed{p, target, 0, bytes, files_.size(), 0});
      if (move && takeWholeFile(p, target, bytes)) continue;
      AtomicFile file(target, "parameter file");
      placed_.back().crc = write(p, file);
      file.close();  // no descriptor stays open until the commit
      placed_.back().path = file.target();
      files_.push_back(std::move(file));
    }
  }

  // The MD5 of the data written (or moved).
  const std::string& md5() {
    if (digest_.empty()) digest_ = md5_.hex();
    return digest_;
  }

  // Puts the new files in place, and `with` (the network's JSON file) among
  // them: all or none (AtomicFile::CommitAll).
  void commit(AtomicFile* with = nullptr) {
    // The files about to be replaced or moved away (by device and inode),
    // and the sources in them.
    std::set<std::pair<uint64_t, uint64_t>> going;
    const auto goes = [&going](const fs::path& path) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0) going.emplace(info.st_dev, info.st_ino);
    };
    for (const AtomicFile& file : files_) goes(file.target());
    for (const fs::path& from : moved_from_) goes(from);
    const auto isGoing = [&](const NetworkNode::LazySource& source) {
      return going.count({source.file->identity().device, source.file->identity().inode}) != 0;
    };
    std::vector<const ParamsNode*> follow;  // sources that move into the new files
    std::vector<PlannedLoad> keep;          // sources of parameters this save left out
    for (const auto& [node, source] : net_->lazy_sources) {
      if (!isGoing(source)) continue;
      const bool placed = std::any_of(placed_.begin(), placed_.end(),
                                      [key = node](const Placed& at) { return at.params.get() == key; });
      if (placed) {
        follow.push_back(node);
      } else {
        Bytes data;
        readSource(source, [&](const uint8_t* bytes, uint64_t n) {
          data.insert(data.end(), bytes, bytes + n);
        });
        keep.push_back(PlannedLoad{source.params, std::move(data)});
      }
    }

    std::vector<std::string> sources;  // where the data of each placed parameter will be
    for (const Placed& at : placed_) sources.push_back(absolutePath(at.path.string(), "parameter file"));
    // The JSON goes last: should the record of the set be lost, the old JSON
    // still names the MD5 of the old data.
    std::vector<AtomicFile*> set;
    for (AtomicFile& file : files_) set.push_back(&file);
    if (with != nullptr) set.push_back(with);
    AtomicFile::CommitAll(set);

    for (PlannedLoad& load : keep) {
      installData(load.params, std::move(load.data));
      net_->lazy_sources.erase(load.params.get());
    }
    // The sources that followed read the new files, as the save wrote them
    // (one file read by several sources is opened once). What they read
    // before is let go first: the places it kept open in the share are free
    // for the new files then.
    std::sort(follow.begin(), follow.end());
    const auto followed = [&](const Placed& at) {
      auto it = net_->lazy_sources.find(at.params.get());
      const bool found = it != net_->lazy_sources.end() && std::binary_search(follow.begin(), follow.end(), it->first);
      return found ? &it->second : nullptr;
    };
    for (const Placed& at : placed_) {
      NetworkNode::LazySource* source = followed(at);
      if (source != nullptr && at.file < files_.size()) source->file.reset();
    }
    try {
      std::map<size_t, std::shared_ptr<const ReadableFile>> opened;
      // A swap folder is kept open for those of its files that keep no
      // descriptor of their own (taken before theirs; gone if none needs it).
      std::shared_ptr<const OpenFolder> folder;
      if (dir_ && !follow.empty()) folder = KeepFolderOpen(fs::path(sources.front()).parent_path().string());
      for (size_t k = 0; k < placed_.size(); ++k) {
        const Placed& at = placed_[k];
        NetworkNode::LazySource* source = followed(at);
        if (source == nullptr) continue;
        // A file moved whole is the file the source holds already.
        if (at.file < files_.size()) {
          std::shared_ptr<const ReadableFile>& file = opened[at.file];
          if (file == nullptr) {
            file = std::make_shared<const ReadableFile>(sources[k], files_[at.file].identity(), folder);
          }
          source->file = file;
        }
        source->path = sources[k];
        source->offset = at.offset;
        source->bytes = at.bytes;
        source->crc = at.crc;
      }
    } catch (...) {
      // Out of memory midway: a source left without a file is no source.
      for (auto it = net_->lazy_sources.begin(); it != net_->lazy_sources.end();) {
        it = it->second.file != nullptr ? std::next(it) : net_->lazy_sources.erase(it);
      }
      throw;
    }
    if (move_) {
      // The files have the data now; the network keeps none.
      for (const Placed& at : placed_) {
        Params target = at.params;
        target.resetData(nullptr, 0);
        target.setLazy(false);
        net_->lazy_sources.erase(at.params.get());
      }
    }
  }

 private:
  struct Placed {
    Params params;
    fs::path path;
    uint64_t offset;
    uint64_t bytes;
    size_t file;   // its new file in files_, or kNoFile
    uint32_t crc;  // of its data
  };

  // Writes the data of `p` into `file`; returns its CRC-32.
  uint32_t write(const Params& p, AtomicFile& file) {
    uint32_t crc = 0;
    paramsData(net_, p, [&](const uint8_t* data, uint64_t n) {
      md5_.update(data, n);
      crc = Crc32(crc, data, n);
      file.write(data, n);
    });
    return crc;
  }
  static constexpr size_t kNoFile = std::numeric_limits<size_t>::max();

  // A parameter read lazily from a whole file of exactly its size, still at
  // its name, on the destination's file system is moved (at commit) instead
  // of copied.
  bool takeWholeFile(const Params& p, const fs::path& target, uint64_t bytes) {
    auto lazy = net_->lazy_sources.find(p.get());
    if (lazy == net_->lazy_sources.end() || p->data != nullptr) return false;
    const NetworkNode::LazySource& source = lazy->second;
    if (source.offset != 0 || source.bytes != bytes || source.file->size() != bytes ||
        !source.file->isAt(source.path)) {
      return false;
    }
    struct stat from {}, to_dir {};
    if (::stat(source.path.c_str(), &from) != 0 || ::stat(target.parent_path().c_str(), &to_dir) != 0 ||
        from.st_dev != to_dir.st_dev) {
      return false;
    }
    FileContent content;
    readSource(source, [&](const uint8_t* data, uint64_t n) {
      md5_.update(data, n);
      content.add(data, n);
    });
    std::error_code error;
    if (!fs::equivalent(source.path, target, error)) {
      files_.push_back(AtomicFile::Moving(source.path, target, "parameter file", content));
      moved_from_.push_back(source.path);
    }
    placed_.back().file = kNoFile;  // the source's own file stays its file
    placed_.back().crc = content.crc;
    return true;
  }

  NetworkNode* net_;
  std::optional<SaveLocks> locks_;  // given back last
  Md5 md5_;
  std::string digest_;
  std::vector<AtomicFile> files_;  // new files, and files moved whole
  std::vector<fs::path> moved_from_;
  std::vector<Placed> placed_;
  bool move_ = false;
  bool dir_ = false;  // a swap folder saved
};

void recordSave(NetworkNode* net, ParamsSave& save) {
  net->params_bytes = netdetail::paramsBytes(net);
  net->params_md5 = save.md5();
}

}  // namespace

void Network::dumpParams(std::ostream& stream) const {
  NetworkNode* net = const_cast<NetworkNode*>(operator->());
  const netdetail::ParamsWritten written =
      netdetail::writeParamsData(net, netdetail::storedParams(net), stream);
  net->params_bytes = written.bytes;
  net->params_md5 = written.md5;
}

void Network::dumpParamsToFile(const std::string& file_path) const {
  NetworkNode* net = const_cast<NetworkNode*>(operator->());
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  ParamsSave save(net);
  save.toFile(file_path, nullptr);
  save.commit();
  recordSave(net, save);
}

void Network::dumpSwapParamsToDir(const std::string& dest_path, bool move) const {
  NetworkNode* net = const_cast<NetworkNode*>(operator->());
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  ParamsSave save(net);
  save.toDir(dest_path, move, nullptr);
  save.commit();
  recordSave(net, save);
}

// ---------------------------------------------------------------------------
// Reading

void Network::loadParams(std::istream& stream, bool calc_md5) {
  loadFrom(
      operator->(),
      [&](uint64_t bytes, uint64_t& read, uint64_t total) { return readExactly(stream, bytes, read, total); },
      calc_md5);
}

void Network::loadParamsFromFile(const std::string& file_path, bool calc_md5) {
  NetworkNode* net = operator->();
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  // Read through a descriptor of the load's own, opened once and closed when
  // it returns (never one of the share lazy sources keep open).
  const OpenedFile file = OpenRegularFile(file_path, "parameter file");
  const int fd = ::fileno(file.stream.get());
  checkFileFits(net, file.identity.size, file_path);
  // Read in order into one piece kept for the process (loads run one at a
  // time; its memory taken once), as much of the parameter at hand as the
  // piece holds at a time but 64 KiB at least, each parameter's bytes copied
  // from there into a buffer of its own, never filled before. (Read straight
  // into their buffers, the parameters' memory would be filled by the system
  // on its first touch, which costs more at its first use by the process
  // than the copy: a 64 MiB parameter read and its MD5 took 1.3 times as long.)
  constexpr uint64_t kLeast = uint64_t{64} << 10, kPiece = uint64_t{1} << 20;
  static uint8_t* const piece = new uint8_t[kPiece]();
  uint64_t piece_at = 0, piece_end = 0;  // the file's bytes in the piece
  loadFrom(
      net,
      [&](uint64_t bytes, uint64_t& read, uint64_t total) {
        Bytes data(static_cast<std::size_t>(bytes));
        for (uint64_t done = 0; done < bytes;) {
          if (read == piece_end) {
            const uint64_t want = std::min(std::clamp(bytes - done, kLeast, kPiece), total - read);
            const uint64_t got = ReadAt(fd, read, want, piece, "parameter file", file_path);
            ORVANE_CHECK(got == want, "the parameter data ends after {} of {} bytes", read + got, total);
            // Looked at once more after its last read: a file written meanwhile is refused.
            if (read + want == total && IdentityOf(fd) != file.identity) NotTheFileChecked("parameter file", file_path);
            piece_at = read;
            piece_end = read + want;
          }
          const uint64_t n = std::min(bytes - done, piece_end - read);
          std::memcpy(data.data() + done, piece + (read - piece_at), static_cast<std::size_t>(n));
          done += n;
          read += n;
        }
        return data;
      },
      calc_md5);
}

void Network::lazyLoadParamsFromFile(const std::string& file_path, bool calc_md5) {
  NetworkNode* net = operator->();
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  const std::shared_ptr<const ReadableFile> file = OpenReadableFile(file_path, "parameter file");
  const uint64_t total = checkFileFits(net, file->size(), file_path);
  const std::string path = absolutePath(file_path, "parameter file");
  std::vector<NetworkNode::LazySource> sources;
  uint64_t offset = 0;
  for (const Params& p : netdetail::storedParams(net)) {
    const uint64_t bytes = p.dataBytes();
    sources.push_back(NetworkNode::LazySource{p, path, offset, bytes, file, std::nullopt});
    offset += bytes;
  }
  if (calc_md5) checkSources(net, sources, total, "the parameter file " + file_path);
  for (const NetworkNode::LazySource& source : sources) {
    Params target = source.params;
    target.resetData(nullptr, 0);
    target.setLazy(true);
    net->lazy_sources[source.params.get()] = source;
  }
  net->params_bytes = total;
}

namespace {

// Checks the files of a swap directory (their sizes; with `calc_md5` the MD5
// of their data, in value-id order as a parameter file holds it) and notes
// where each parameter's data is.
void lazyLoadDir(NetworkNode* net, const std::string& dir_path, bool calc_md5) {
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  ORVANE_CHECK(KindOfPath(dir_path, "the parameter directory") == PathKind::kFolder,
               "the parameter directory {} does not exist", dir_path);
  const std::vector<Params> stored = netdetail::storedParams(net);
  std::vector<std::string> paths;
  for (const Params& p : stored) paths.push_back(absolutePath(swapFileName(dir_path, p->v_id), "parameter file"));
  // Opened together: the files of one save (a save running into the folder waited for).
  const std::vector<std::shared_ptr<const ReadableFile>> files =
      OpenReadableFiles(dir_path, paths, "parameter directory");
  std::vector<NetworkNode::LazySource> sources;
  uint64_t total = 0;
  for (size_t k = 0; k < stored.size(); ++k) {
    const Params& p = stored[k];
    const uint64_t bytes = p.dataBytes();
    ORVANE_CHECK(files[k]->size() == bytes, "the parameter file {} has {} bytes, but {} takes {}", paths[k],
                 files[k]->size(), paramsText(p), bytes);
    sources.push_back(NetworkNode::LazySource{p, paths[k], 0, bytes, files[k], std::nullopt});
    total += bytes;
  }
  if (calc_md5) {
    checkSources(net, sources, total, "the parameter directory " + dir_path);
    net->params_bytes = total;
  }
  for (const NetworkNode::LazySource& source : sources) {
    Params target = source.params;
    target.resetData(nullptr, 0);
    target.setLazy(true);
    net->lazy_sources[source.params.get()] = source;
  }
}

}  // namespace

void Network::lazyLoadParamsFromDir(const std::string& dir_path) {
  lazyLoadDir(operator->(), dir_path, false);
}

void Network::autoLoadParams(const std::string& path, bool calc_md5) {
  if (KindOfPath(path, "the parameters") == PathKind::kFolder) {
    lazyLoadDir(operator->(), path, calc_md5);
  } else if ((*this)->llm_mode) {
    lazyLoadParamsFromFile(path, calc_md5);
  } else {
    loadParamsFromFile(path, calc_md5);
  }
}

void Network::loadLazyParams() {
  NetworkNode* net = operator->();
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  std::vector<PlannedLoad> planned;
  for (const auto& entry : net->lazy_sources) {
    Bytes data;
    data.reserve(static_cast<std::size_t>(entry.second.bytes));
    readSource(entry.second, [&](const uint8_t* bytes, uint64_t n) {
      data.insert(data.end(), bytes, bytes + n);
    });
    planned.push_back(PlannedLoad{entry.second.params, std::move(data)});
  }
  for (PlannedLoad& load : planned) installData(load.params, std::move(load.data));
  net->lazy_sources.clear();
}

bool Params::canReadData() const {
  const ParamsNode* node = operator->();
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  const NetworkNode* net = node->network;
  return node->data != nullptr || (net != nullptr && net->lazy_sources.count(node) != 0);
}

bool Params::readData(const std::function<void(const uint8_t*, uint64_t)>& chunk) const {
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  if (!canReadData()) return false;
  paramsData(operator->()->network, *this, chunk);
  return true;
}

uint64_t Network::computeParamsBytes() const {
  const NetworkNode* net = operator->();
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  return netdetail::paramsBytes(net);
}

std::string Network::computeParamsMd5() const {
  const NetworkNode* net = operator->();
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  return netdetail::paramsMd5(net);
}

void Network::dumpJsonAndParams(const std::string& json_path, const std::string& raw_path,
                                bool move, bool calc_md5, bool validate) const {
  NetworkNode* net = const_cast<NetworkNode*>(operator->());
  std::lock_guard<std::recursive_mutex> lock(paramsFilesMutex());
  CheckPathHoldsNoNul(json_path, "cannot write the network JSON file");
  CheckPathHoldsNoNul(raw_path, net->swap_mode ? "cannot write the parameter directory"
                                               : "cannot write the parameter file");
  // One would overwrite the other: refused before anything is written.
  if (net->swap_mode) {
    ORVANE_CHECK(!PathInFolder(json_path, raw_path),
                 "the network JSON file {} would lie in the parameter folder {}; write it elsewhere",
                 json_path, raw_path);
  } else {
    ORVANE_CHECK(!SameFile(json_path, raw_path),
                 "the network JSON file {} and the parameter file {} name the same file", json_path,
                 raw_path);
  }
  if (validate) this->validateForFile();
  // The parameter files are written aside, then the JSON with the MD5 they
  // got; all are put in place together (a failure leaves the old ones).
  ParamsSave save(net);
  if (net->swap_mode) {
    save.toDir(raw_path, move, &json_path);
  } else {
    save.toFile(raw_path, &json_path);
  }
  // Validation (or the save's reading of the parameters) left the lookups current.
  const netdetail::ParamsWritten written{
      netdetail::paramsBytes(netdetail::storedParams(net, true)), save.md5()};
  AtomicFile json = netdetail::jsonFile(*this, json_path, calc_md5, &written, true, validate);
  save.commit(&json);
  net->params_bytes = written.bytes;
  net->params_md5 = written.md5;
}

}  // namespace zemi
}  // namespace orvane
