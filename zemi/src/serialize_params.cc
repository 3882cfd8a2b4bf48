// Parameter data of networks: parameter files and streams (the bytes of the
// stored parameters in value-id order, nothing else), swap directories (one
// file per parameter named by its value id), lazy loading and the MD5.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>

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

// Reads exactly `bytes` bytes from `in`, growing the buffer only with what
// arrives, so a stream that claims more than it holds costs no more memory
// than it sends.
std::vector<uint8_t> readExactly(std::istream& in, uint64_t bytes, uint64_t& total_read,
                                 uint64_t total_expected) {
  std::vector<uint8_t> buffer;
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
std::shared_ptr<uint8_t> ownBuffer(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return std::shared_ptr<uint8_t>(new uint8_t[1](), std::default_delete<uint8_t[]>());
  auto holder = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  return std::shared_ptr<uint8_t>(holder, holder->data());
}

void installData(const Params& p, std::vector<uint8_t> bytes) {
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

uint64_t fileSize(const std::string& path, const char* what) {
  std::error_code error;
  ORVANE_CHECK(fs::is_regular_file(path, error), "the {} {} is not a regular file", what, path);
  const uintmax_t size = fs::file_size(path, error);
  ORVANE_CHECK(!error, "cannot read the size of the {} {}: {}", what, path, error.message());
  return static_cast<uint64_t>(size);
}

// Streams `bytes` bytes at `offset` of a file to `chunk`.
void readSource(const NetworkNode::LazySource& source,
                const std::function<void(const uint8_t*, uint64_t)>& chunk) {
  std::ifstream in(source.path, std::ios::binary);
  ORVANE_CHECK(in.is_open(), "cannot open the parameter file {}", source.path);
  in.seekg(static_cast<std::streamoff>(source.offset));
  std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min(source.bytes, kChunk)));
  uint64_t left = source.bytes;
  while (left > 0) {
    const uint64_t want = std::min(left, kChunk);
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(want));
    ORVANE_CHECK(static_cast<uint64_t>(in.gcount()) == want,
                 "the parameter file {} ends before the data of {}", source.path,
                 paramsText(source.params));
    chunk(buffer.data(), want);
    left -= want;
  }
}

std::string swapFileName(const std::string& dir, int64_t v_id) {
  return (fs::path(dir) / std::to_string(v_id)).string();
}

struct PlannedLoad {
  Params params;
  std::vector<uint8_t> data;
};

// Reads the stored parameters' data from `in` (sizes already checked against
// a file, or not at all for a stream), checks the MD5, then installs it.
void loadFrom(NetworkNode* net, std::istream& in, bool calc_md5) {
  const std::vector<Params> stored = netdetail::storedParams(net);
  const uint64_t total = netdetail::paramsBytes(net);
  Md5 md5;
  uint64_t read = 0;
  std::vector<PlannedLoad> planned;
  planned.reserve(stored.size());
  for (const Params& p : stored) {
    std::vector<uint8_t> data = readExactly(in, p.dataBytes(), read, total);
    if (calc_md5) md5.update(data.data(), data.size());
    planned.push_back(PlannedLoad{p, std::move(data)});
  }
  if (calc_md5) {
    const std::string digest = md5.hex();
    // The recorded digest speaks for the data only together with its size.
    if (!net->params_md5.empty() && net->params_bytes == total) {
      ORVANE_CHECK(digest == net->params_md5,
                   "the MD5 of the parameter data is {}, but the network records {}", digest,
                   net->params_md5);
    }
    net->params_md5 = digest;
  }
  for (PlannedLoad& load : planned) {
    installData(load.params, std::move(load.data));
    net->lazy_sources.erase(load.params.get());
  }
  net->params_bytes = total;
}

// A parameter file must hold exactly the data of the network's parameters;
// returns that size.
uint64_t checkFileFits(const NetworkNode* net, const std::string& file_path) {
  const uint64_t size = fileSize(file_path, "parameter file");
  const uint64_t total = netdetail::paramsBytes(net);
  ORVANE_CHECK(size == total, "the parameter file {} has {} bytes, but the network's parameters take {}",
               file_path, size, total);
  return total;
}

}  // namespace

namespace netdetail {

uint64_t paramsBytes(const NetworkNode* net) {
  uint64_t total = 0;
  for (const Params& p : storedParams(net)) {
    const uint64_t bytes = p.dataBytes();
    ORVANE_CHECK(total <= std::numeric_limits<uint64_t>::max() - bytes,
                 "the parameter data of the network is too large");
    total += bytes;
  }
  return total;
}

void forEachParamsData(const NetworkNode* net,
                       const std::function<void(const Params&, const uint8_t*, uint64_t)>& chunk) {
  for (const Params& p : storedParams(net)) {
    const uint64_t bytes = p.dataBytes();
    auto lazy = net->lazy_sources.find(p.get());
    if (p->data == nullptr && lazy != net->lazy_sources.end()) {
      readSource(lazy->second, [&](const uint8_t* data, uint64_t n) { chunk(p, data, n); });
      continue;
    }
    ORVANE_CHECK(p->data != nullptr, "{} has no data", paramsText(p));
    ORVANE_CHECK(p->data_bytes >= bytes, "{} holds {} bytes, but its type takes {}", paramsText(p),
                 p->data_bytes, bytes);
    chunk(p, p->data.get(), bytes);
  }
}

std::string paramsMd5(const NetworkNode* net) {
  Md5 md5;
  forEachParamsData(net, [&](const Params&, const uint8_t* data, uint64_t n) { md5.update(data, n); });
  return md5.hex();
}

}  // namespace netdetail

// ---------------------------------------------------------------------------
// Writing

void Network::dumpParams(std::ostream& stream) const {
  NetworkNode* net = const_cast<NetworkNode*>(operator->());
  Md5 md5;
  netdetail::forEachParamsData(net, [&](const Params&, const uint8_t* data, uint64_t n) {
    md5.update(data, n);
    stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    ORVANE_CHECK(!stream.fail(), "writing the parameter data to the stream failed");
  });
  net->params_bytes = netdetail::paramsBytes(net);
  net->params_md5 = md5.hex();
}

void Network::dumpParamsToFile(const std::string& file_path) const {
  std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
  ORVANE_CHECK(out.is_open(), "cannot open the parameter file {} for writing", file_path);
  dumpParams(out);
  out.close();
  ORVANE_CHECK(!out.fail(), "cannot write the parameter file {}", file_path);
}

void Network::dumpSwapParamsToDir(const std::string& dest_path, bool move) const {
  NetworkNode* net = const_cast<NetworkNode*>(operator->());
  std::error_code error;
  fs::create_directories(dest_path, error);
  ORVANE_CHECK(fs::is_directory(dest_path), "cannot make the parameter directory {}", dest_path);
  const std::vector<Params> stored = netdetail::storedParams(net);
  Md5 md5;
  for (const Params& p : stored) {
    const std::string target = swapFileName(dest_path, p->v_id);
    auto lazy = net->lazy_sources.find(p.get());
    const bool whole_file = lazy != net->lazy_sources.end() && p->data == nullptr &&
                            lazy->second.offset == 0 &&
                            fileSize(lazy->second.path, "parameter file") == lazy->second.bytes;
    if (move && whole_file) {
      bool moved = fs::equivalent(lazy->second.path, target, error);
      if (!moved) {
        fs::rename(lazy->second.path, target, error);
        moved = !error;
      }
      if (moved) {
        readSource(NetworkNode::LazySource{p, target, 0, lazy->second.bytes},
                   [&](const uint8_t* data, uint64_t n) { md5.update(data, n); });
        continue;
      }
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    ORVANE_CHECK(out.is_open(), "cannot open the parameter file {} for writing", target);
    auto write = [&](const uint8_t* data, uint64_t n) {
      md5.update(data, n);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    };
    if (whole_file || (p->data == nullptr && lazy != net->lazy_sources.end())) {
      readSource(lazy->second, write);
    } else {
      ORVANE_CHECK(p->data != nullptr, "{} has no data", paramsText(p));
      ORVANE_CHECK(p->data_bytes >= p.dataBytes(), "{} holds {} bytes, but its type takes {}",
                   paramsText(p), p->data_bytes, p.dataBytes());
      write(p->data.get(), p.dataBytes());
    }
    out.close();
    ORVANE_CHECK(!out.fail(), "cannot write the parameter file {}", target);
  }
  net->params_bytes = netdetail::paramsBytes(net);
  net->params_md5 = md5.hex();
  if (move) {
    // The files have the data now; the network keeps none.
    for (const Params& p : stored) {
      Params target = p;
      target.resetData(nullptr, 0);
      target.setLazy(false);
      net->lazy_sources.erase(p.get());
    }
  }
}

// ---------------------------------------------------------------------------
// Reading

void Network::loadParams(std::istream& stream, bool calc_md5) {
  loadFrom(operator->(), stream, calc_md5);
}

void Network::loadParamsFromFile(const std::string& file_path, bool calc_md5) {
  NetworkNode* net = operator->();
  checkFileFits(net, file_path);
  std::ifstream in(file_path, std::ios::binary);
  ORVANE_CHECK(in.is_open(), "cannot open the parameter file {}", file_path);
  loadFrom(net, in, calc_md5);
}

void Network::lazyLoadParamsFromFile(const std::string& file_path, bool calc_md5) {
  NetworkNode* net = operator->();
  const uint64_t total = checkFileFits(net, file_path);
  const std::string path = fs::absolute(file_path).string();
  if (calc_md5) {
    Md5 md5;
    readSource(NetworkNode::LazySource{Params(), path, 0, total},
               [&](const uint8_t* data, uint64_t n) { md5.update(data, n); });
    const std::string digest = md5.hex();
    if (!net->params_md5.empty() && net->params_bytes == total) {
      ORVANE_CHECK(digest == net->params_md5,
                   "the MD5 of the parameter file {} is {}, but the network records {}", file_path,
                   digest, net->params_md5);
    }
    net->params_md5 = digest;
  }
  uint64_t offset = 0;
  for (const Params& p : netdetail::storedParams(net)) {
    const uint64_t bytes = p.dataBytes();
    Params target = p;
    target.resetData(nullptr, 0);
    target.setLazy(true);
    net->lazy_sources[p.get()] = NetworkNode::LazySource{p, path, offset, bytes};
    offset += bytes;
  }
  net->params_bytes = total;
}

void Network::lazyLoadParamsFromDir(const std::string& dir_path) {
  NetworkNode* net = operator->();
  ORVANE_CHECK(fs::is_directory(dir_path), "the parameter directory {} does not exist", dir_path);
  const std::vector<Params> stored = netdetail::storedParams(net);
  std::vector<NetworkNode::LazySource> sources;
  for (const Params& p : stored) {
    const std::string path = fs::absolute(swapFileName(dir_path, p->v_id)).string();
    const uint64_t bytes = p.dataBytes();
    const uint64_t size = fileSize(path, "parameter file");
    ORVANE_CHECK(size == bytes, "the parameter file {} has {} bytes, but {} takes {}", path, size,
                 paramsText(p), bytes);
    sources.push_back(NetworkNode::LazySource{p, path, 0, bytes});
  }
  for (const NetworkNode::LazySource& source : sources) {
    Params target = source.params;
    target.resetData(nullptr, 0);
    target.setLazy(true);
    net->lazy_sources[source.params.get()] = source;
  }
}

void Network::autoLoadParams(const std::string& path, bool calc_md5) {
  if (fs::is_directory(path)) {
    lazyLoadParamsFromDir(path);
  } else if ((*this)->llm_mode) {
    lazyLoadParamsFromFile(path, calc_md5);
  } else {
    loadParamsFromFile(path, calc_md5);
  }
}

void Network::loadLazyParams() {
  NetworkNode* net = operator->();
  std::vector<PlannedLoad> planned;
  for (const auto& entry : net->lazy_sources) {
    std::vector<uint8_t> data;
    data.reserve(static_cast<std::size_t>(entry.second.bytes));
    readSource(entry.second, [&](const uint8_t* bytes, uint64_t n) {
      data.insert(data.end(), bytes, bytes + n);
    });
    planned.push_back(PlannedLoad{entry.second.params, std::move(data)});
  }
  for (PlannedLoad& load : planned) installData(load.params, std::move(load.data));
  net->lazy_sources.clear();
}

uint64_t Network::computeParamsBytes() const { return netdetail::paramsBytes(operator->()); }

std::string Network::computeParamsMd5() const { return netdetail::paramsMd5(operator->()); }

void Network::dumpJsonAndParams(const std::string& json_path, const std::string& raw_path,
                                bool move, bool calc_md5, bool validate) const {
  if (validate) this->validate();
  const NetworkNode* net = operator->();
  if (net->swap_mode) {
    dumpSwapParamsToDir(raw_path, move);
  } else {
    dumpParamsToFile(raw_path);
  }
  // Writing the parameters recorded their MD5: the JSON takes it from there
  // (with `move` in swap mode the network has no data left to digest).
  const std::string md5 = net->params_md5;
  netdetail::writeJsonFile(*this, json_path, calc_md5, &md5);
}

}  // namespace zemi
}  // namespace orvane
