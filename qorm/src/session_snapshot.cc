// Session snapshots: the view's network with its parameters, the backends'
// type keys, the binding of every operation and the settings (the layout is
// in docs/session-snapshot.md). Snapshot files are read as untrusted input.
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "orvane-qorm/core/session.h"
#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"

namespace orvane {
namespace qorm {

namespace {

// Snapshot layout, in order: the four magic bytes, a u32 version, the network's JSON text, its
// parameter text, a u32 count of view op ids (u64 each), a u32 count of backend type keys (texts),
// a u32 count of (u64 op id, u32 backend index) steps, and one flag byte. Every integer is
// little-endian, and each text is a u64 length followed by its bytes.
constexpr char kMagic[4] = {'O', 'V', 'S', 'N'};
constexpr uint32_t kVersion = 1;

// Builds the snapshot in memory so that the file is written in one piece at the end.
class Writer {
 public:
  void raw(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  void u8(uint8_t v) { put(v, 1); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  // The u64 length prefix means every text takes at least 8 bytes, even an empty one.
  // Reader::count relies on that minimum.
  void text(const std::string& s) {
    u64(s.size());
    bytes_ += s;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  // Writes the low `n` bytes of `v`, least significant first: put(0x0102, 2) appends 0x02 then
  // 0x01.
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string bytes_;
};

// Reads back what Writer wrote, and stops with an error rather than reading past the end. It holds
// a reference to the bytes, so those bytes must outlive the Reader.
class Reader {
 public:
  Reader(const std::string& bytes, const std::string& path) : bytes_(bytes), path_(path) {}
  // Checks the length first, then assembles the value little-endian, the reverse of Writer::put.
  uint64_t take(int n) {
    need(static_cast<uint64_t>(n));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += static_cast<uint64_t>(n);
    return v;
  }
  // The length comes from the file, so need() checks it against the remaining bytes before substr
  // copies them.
  std::string text() {
    const uint64_t n = take(8);
    need(n);
    std::string s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A count of items of at least `item_size` bytes each, checked against what is left.
  uint64_t count(uint64_t item_size) {
    // Dividing the remainder by the item size, instead of multiplying the count, cannot overflow.
    // With 20 bytes left and 8-byte items, at most 2 items pass.
    const uint64_t n = take(4);
    ORVANE_CHECK(n <= (bytes_.size() - pos_) / item_size, "snapshot {} is damaged: a count of {} passes its end",
                 path_, n);
    return n;
  }
  // `pos_` never exceeds the size, so the subtraction cannot wrap.
  void need(uint64_t n) const {
    ORVANE_CHECK(n <= bytes_.size() - pos_, "snapshot {} is damaged: it ends early", path_);
  }
  // Lets the loader reject trailing bytes after the last field.
  bool atEnd() const { return pos_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  std::string path_;
  uint64_t pos_ = 0;
};

}  // namespace

// Writes the session's current network, view, backends, per-operation bindings and flags so that
// CreateWithSnapshot can rebuild an equal session.
void Session::dumpSnapshot(const std::string& file_path) const {
  SessionNode* node = operator->();
  {
    // The steps recorded are those of the network as it is.
    std::unique_lock<std::mutex> lock(node->run_mutex, std::try_to_lock);
    // try_to_lock fails at once instead of waiting, so a dump during a running forward is an
    // error, not a block. The lock is held only while catchUp runs.
    ORVANE_CHECK(lock.owns_lock(), "the session is running a forward: its snapshot is taken after it");
    node->catchUp();
  }
  // Everything below reads from the node without run_mutex held.
  const zemi::Network network = node->network_view.network();
  ORVANE_CHECK(network.defined(), "the session's view belongs to no network");
  std::ostringstream json, params;
  network.dumpJson(json, true);
  network.dumpParams(params);

  Writer out;
  out.raw(kMagic, 4);
  out.u32(kVersion);
  out.text(json.str());
  out.text(params.str());
  // The view's operations are stored by id, in view order. The loader rebuilds the view from them
  // in that order.
  out.u32(static_cast<uint32_t>(node->network_view->ops.size()));
  for (const zemi::Operation& op : node->network_view->ops) out.u64(static_cast<uint64_t>(op->op_id));
  out.u32(static_cast<uint32_t>(node->backends.size()));
  // The type keys are positional. The loader requires a backend of the same type at each index.
  for (const Backend& backend : node->backends) out.text(std::string(backend->typeKey()));
  out.u32(static_cast<uint32_t>(node->steps.size()));
  // Each step is written as the operation's id and the index of its backend in `backends`.
  for (const ForwardStep& step : node->steps) {
    out.u64(static_cast<uint64_t>(std::get<0>(step)->op_id));
    uint32_t index = 0;
    while (index < node->backends.size() && !node->backends[index].same_as(std::get<1>(step))) ++index;
    out.u32(index);
  }
  // Bit 1 is time_profile, bit 2 log_io, bit 4 log_time; for example, time_profile plus log_time
  // gives 5.
  out.u8(static_cast<uint8_t>((node->time_profile ? 1 : 0) | (node->log_io ? 2 : 0) | (node->log_time ? 4 : 0)));
  WriteFileAtomically(file_path, out.bytes(), "snapshot");
}

// The caller must pass backends of the recorded types, in the recorded order, with exactly one
// device per backend.
Session Session::CreateWithSnapshot(const std::string& file_path, std::vector<Backend> backends,
                                    const std::vector<Device>& devices) {
  const std::string bytes = ReadRegularFile(file_path, "snapshot");
  Reader in(bytes, file_path);
  // Makes sure four bytes exist before memcmp reads them directly from `bytes`.
  in.need(4);
  ORVANE_CHECK(std::memcmp(bytes.data(), kMagic, 4) == 0, "{} is not a session snapshot", file_path);
  // Advances past the magic that was just compared.
  in.take(4);
  const uint64_t version = in.take(4);
  ORVANE_CHECK(version == kVersion, "snapshot {} has format version {}; this runtime reads version {}",
               file_path, version, kVersion);
  std::istringstream json(in.text());
  std::istringstream params(in.text());
  zemi::Network network = zemi::Network::CreateFromJson(json);
  // The network and its parameters are fully rebuilt before any id from the file is checked
  // against them.
  network.loadParams(params, true);

  std::vector<int64_t> op_ids;
  std::set<int64_t> listed;
  // Every listed id must name an operation of the network and appear only once. `listed` is kept
  // for the binding checks below.
  for (uint64_t i = 0, n = in.count(8); i < n; ++i) {
    const int64_t id = static_cast<int64_t>(in.take(8));
    ORVANE_CHECK(network.getOpById(id).defined(), "snapshot {} is damaged: operation {} is not in its network",
                 file_path, id);
    ORVANE_CHECK(listed.insert(id).second, "snapshot {} is damaged: operation {} is listed twice in its view",
                 file_path, id);
    op_ids.push_back(id);
  }
  // Each type key is at least its 8-byte length prefix, hence the item size of 8.
  const uint64_t n_backends = in.count(8);
  ORVANE_CHECK(n_backends == backends.size(), "snapshot {} was made with {} backends, {} given", file_path,
               n_backends, backends.size());
  ORVANE_CHECK(backends.size() == devices.size(), "{} backends but {} devices: they pair one to one",
               backends.size(), devices.size());
  for (uint64_t i = 0; i < n_backends; ++i) {
    const std::string key = in.text();
    // An undefined backend fails the check and is reported as "none".
    ORVANE_CHECK(backends[i].defined() && std::string(backends[i]->typeKey()) == key,
                 "snapshot {} needs a backend of type {} at position {}, got {}", file_path, key, i,
                 backends[i].defined() ? std::string(backends[i]->typeKey()) : std::string("none"));
  }
  // Types are checked on the rebuilt view before any backend is bound to it.
  const zemi::NetworkView view = network.view(op_ids);
  view.checkTypes();
  for (size_t i = 0; i < backends.size(); ++i) {
    // Backend i is bound to device i, and each is marked as restored from a snapshot.
    backends[i].bind(view, devices[i]);
    backends[i]->snapshot = true;
  }
  Session session = zemi::MakeHandle<Session>();
  SessionNode* node = session.operator->();
  node->backends = backends;
  node->network_view = view;
  // The recorded bindings: one for each operation the view runs (every one
  // but its inputs and outputs), and none besides.
  auto runs = [](const zemi::Operation& op) {
    return !zemi::Downcast<zemi::Input>(op).defined() && !zemi::Downcast<zemi::Output>(op).defined();
  };
  std::map<int64_t, uint32_t> bindings;
  // Each binding is 12 bytes: a u64 op id and a u32 backend index.
  for (uint64_t i = 0, n = in.count(12); i < n; ++i) {
    const int64_t id = static_cast<int64_t>(in.take(8));
    const uint32_t index = static_cast<uint32_t>(in.take(4));
    ORVANE_CHECK(index < backends.size(), "snapshot {} is damaged: backend index {} of operation {}", file_path,
                 index, id);
    // A binding must name an operation listed in the view that is neither an Input nor an Output.
    // Bindings that are duplicated or point elsewhere are rejected.
    ORVANE_CHECK(listed.count(id) != 0 && runs(network.getOpById(id)),
                 "snapshot {} is damaged: it binds operation {} to a backend, but its view runs no such operation",
                 file_path, id);
    ORVANE_CHECK(bindings.emplace(id, index).second, "snapshot {} is damaged: operation {} is bound twice",
                 file_path, id);
  }
  // The flag byte must be the last byte of the file.
  const uint64_t flags = in.take(1);
  ORVANE_CHECK(in.atEnd(), "snapshot {} is damaged: bytes follow its end", file_path);
  node->current_at = zemi::EditCount();  // the steps below are of the view as it is now
  // Steps are added in view order, whatever the order of the bindings in the file. Every running
  // operation must have a binding and a backend that supports it.
  for (const zemi::Operation& op : view->ops) {
    if (!runs(op)) continue;
    auto found = bindings.find(op->op_id);
    ORVANE_CHECK(found != bindings.end(), "snapshot {} is damaged: operation {} has no backend", file_path,
                 op->op_id);
    const Backend& backend = backends[found->second];
    ORVANE_CHECK(backend.isOpSupported(op), "backend {} does not support operation {} ({})", backend->typeKey(),
                 op->op_id, op->typeKey());
    std::shared_ptr<const OpSource> source;
    // initForward can also fill in `source`; both are handed to the step.
    OpForwardFunc func = backend.initForward(op, &source);
    node->addStep(op, backend, std::move(func), std::move(source));
  }
  // Called once, after every step has been added.
  node->finishPlan();
  node->time_profile = (flags & 1) != 0;
  node->log_io = (flags & 2) != 0;
  node->log_time = (flags & 4) != 0;
  // Each backend's time profiling follows the restored flag.
  for (const Backend& backend : backends) backend.enableTimeProfile(node->time_profile);
  return session;
}

}  // namespace qorm
}  // namespace orvane
