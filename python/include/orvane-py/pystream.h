// Python file objects as native byte streams.
//
// A streambuf reads through the object's `read` (1024 bytes a call) and
// writes through its `write`, with positioning through `seek` and `tell`.
// Parameters of type std::istream& / std::ostream& accept any object with
// `read` / `write`; the stream lives for one bound call. A binding calls
// pystream::finish(stream) after the library call so that pending output is
// written, the file position is brought to the logical position, and any
// Python error raised by that reaches the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>

namespace pystream {

namespace pyb = ::pybind11;

class streambuf : public std::basic_streambuf<char> {
  using base_t = std::basic_streambuf<char>;

 public:
  using char_type = base_t::char_type;
  using int_type = base_t::int_type;
  using pos_type = base_t::pos_type;
  using off_type = base_t::off_type;
  using traits_type = base_t::traits_type;

  static constexpr std::size_t kChunkSize = 1024;

  explicit streambuf(const pyb::object& file)
      : file_read(pyb::getattr(file, "read", pyb::none())),
        file_write(pyb::getattr(file, "write", pyb::none())),
        file_seek(pyb::getattr(file, "seek", pyb::none())),
        file_tell(pyb::getattr(file, "tell", pyb::none())),
        read_chunk(pyb::bytes()) {
    if (!file_tell.is_none()) {
      try {
        file_tell();
      } catch (pyb::error_already_set&) {
        file_tell = pyb::none();
        file_seek = pyb::none();
      }
    }
    if (!file_write.is_none()) {
      put_buffer.reset(new char[chunk_size + 1]);
      put_buffer[chunk_size] = 0;
      setp(put_buffer.get(), put_buffer.get() + chunk_size);
      put_high_mark = pbase();
    } else {
      setp(nullptr, nullptr);
    }
    if (!file_tell.is_none()) {
      const int64_t position = file_tell().cast<int64_t>();
      read_chunk_end_pos = position;
      // The put area starts at the current position and ends one chunk later.
      put_buffer_end_pos = position + static_cast<int64_t>(chunk_size);
    }
  }

  streambuf(const streambuf&) = delete;
  streambuf& operator=(const streambuf&) = delete;
  ~streambuf() override = default;

  class istream;
  class ostream;

 protected:
  std::streamsize showmanyc() override {
    const int_type status = underflow();
    if (traits_type::eq_int_type(status, traits_type::eof())) return -1;
    return egptr() - gptr();
  }

  int_type underflow() override {
    if (file_read.is_none()) {
      throw std::invalid_argument("That Python file object has no 'read' attribute");
    }
    pyb::object result = file_read(chunk_size);
    read_chunk = pyb::bytes(result);  // TypeError unless bytes
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(read_chunk.ptr(), &data, &n) == -1) {
      PyErr_Clear();
      setg(nullptr, nullptr, nullptr);
      throw std::invalid_argument(
          "The method 'read' of the Python file object did not return a string.");
    }
    read_chunk_end_pos += n;
    setg(data, data, data + n);
    if (n == 0) return traits_type::eof();
    return traits_type::to_int_type(data[0]);
  }

  int_type overflow(int_type c = traits_type::eof()) override {
    if (file_write.is_none()) {
      throw std::invalid_argument("That Python file object has no 'write' attribute");
    }
    put_high_mark = std::max(put_high_mark, pptr());
    off_type n = put_high_mark - pbase();
    file_write(pyb::bytes(pbase(), static_cast<std::size_t>(n)));
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char one = traits_type::to_char_type(c);
      file_write(pyb::bytes(&one, 1));
      ++n;
    }
    if (n != 0) {
      put_buffer_end_pos += n;
      setp(pbase(), epptr());
      put_high_mark = pptr();
    }
    return traits_type::eq_int_type(c, traits_type::eof()) ? traits_type::not_eof(c) : c;
  }

  int sync() override {
    int result = 0;
    put_high_mark = std::max(put_high_mark, pptr());
    if (put_high_mark != nullptr && put_high_mark > pbase()) {
      const off_type delta = pptr() - put_high_mark;
      const int_type status = overflow();
      if (traits_type::eq_int_type(status, traits_type::eof())) result = -1;
      if (!file_seek.is_none() && delta != 0) {
        file_seek(delta, 1);
        put_buffer_end_pos += delta;
      }
    } else if (gptr() != nullptr && gptr() < egptr()) {
      if (!file_seek.is_none()) {
        const off_type unread = egptr() - gptr();
        file_seek(-unread, 1);
        // The file is back at the logical position: drop what is buffered.
        read_chunk_end_pos -= unread;
        setg(gptr(), gptr(), gptr());
      }
    }
    return result;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override {
    if (file_seek.is_none()) {
      throw std::invalid_argument("That Python file object has no 'seek' attribute");
    }
    if (which == std::ios_base::in && gptr() == nullptr) {
      if (traits_type::eq_int_type(underflow(), traits_type::eof())) return off_type(-1);
    }
    int whence;
    switch (way) {
      case std::ios_base::beg: whence = 0; break;
      case std::ios_base::cur: whence = 1; break;
      case std::ios_base::end: whence = 2; break;
      default: return off_type(-1);
    }
    if (std::optional<off_type> inside = seekoffInBuffer(off, way, which)) return *inside;

    // The write-out leaves the file at the farthest byte written, which lies
    // `behind` bytes past the logical put position when that was moved back.
    off_type behind = 0;
    if (which == std::ios_base::out) {
      if (put_high_mark != nullptr) behind = std::max(put_high_mark, pptr()) - pptr();
      overflow();
    }
    if (way == std::ios_base::cur) {
      if (which == std::ios_base::in) {
        off -= egptr() - gptr();
      } else if (which == std::ios_base::out) {
        off += (pptr() - pbase()) - behind;
      }
    }
    file_seek(off, whence);
    const off_type position = file_tell().cast<int64_t>();
    if (which == std::ios_base::in) {
      read_chunk_end_pos = position;
      underflow();
    } else {
      put_buffer_end_pos = position + static_cast<off_type>(chunk_size);
    }
    return position;
  }

  pos_type seekpos(pos_type sp,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override {
    return seekoff(off_type(sp), std::ios_base::beg, which);
  }

 private:
  std::optional<off_type> seekoffInBuffer(off_type off, std::ios_base::seekdir way,
                                          std::ios_base::openmode which) {
    char *begin, *current, *end, *upper;
    off_type end_pos;
    if (which == std::ios_base::in) {
      begin = eback();
      current = gptr();
      end = egptr();
      upper = end;
      end_pos = read_chunk_end_pos;
    } else if (which == std::ios_base::out) {
      put_high_mark = std::max(put_high_mark, pptr());
      begin = pbase();
      current = pptr();
      end = epptr();
      upper = put_high_mark == nullptr ? nullptr : put_high_mark + 1;
      end_pos = put_buffer_end_pos;
    } else {
      throw std::runtime_error("Control flow passes through branch that should be unreachable.");
    }
    if (begin == nullptr) return std::nullopt;
    off_type target;  // as an offset from `begin`
    if (way == std::ios_base::cur) {
      target = (current - begin) + off;
    } else if (way == std::ios_base::beg) {
      target = (end - begin) + off - end_pos;
    } else {
      return std::nullopt;
    }
    if (target < 0 || target >= upper - begin) return std::nullopt;
    const off_type move = target - (current - begin);
    if (which == std::ios_base::in) {
      gbump(static_cast<int>(move));
    } else {
      pbump(static_cast<int>(move));
    }
    return end_pos + (target - (end - begin));
  }

  pyb::object file_read;
  pyb::object file_write;
  pyb::object file_seek;
  pyb::object file_tell;
  std::size_t chunk_size = kChunkSize;
  pyb::bytes read_chunk;
  std::unique_ptr<char[]> put_buffer;
  off_type read_chunk_end_pos = 0;
  off_type put_buffer_end_pos = static_cast<off_type>(kChunkSize);
  char* put_high_mark = nullptr;
};

// Brings the Python object up to date with the stream: writes pending output
// and moves the file position back over buffered, unread input. A Python error
// raised meanwhile propagates.
inline void finish(std::ios& stream) {
  if (!stream.good()) return;
  std::streambuf* buffer = stream.rdbuf();
  if (buffer == nullptr) return;
  // A failed stream is not synchronised again at its destruction: the caller
  // gets this error, and output it was told had failed must not appear later.
  auto mark_bad = [&stream] {
    stream.exceptions(std::ios_base::goodbit);
    stream.setstate(std::ios_base::badbit);
  };
  int status = 0;
  try {
    status = buffer->pubsync();
  } catch (...) {
    mark_bad();
    throw;
  }
  if (status == -1) mark_bad();
}

class streambuf::istream : public std::istream {
 public:
  explicit istream(streambuf& buffer) : std::istream(&buffer) { exceptions(std::ios_base::badbit); }
  ~istream() override {
    try {
      if (good()) rdbuf()->pubsync();
    } catch (...) {  // nowhere to report it from a destructor; finish() reports it
    }
  }
};

class streambuf::ostream : public std::ostream {
 public:
  explicit ostream(streambuf& buffer) : std::ostream(&buffer) { exceptions(std::ios_base::badbit); }
  ~ostream() override {
    try {
      if (good()) rdbuf()->pubsync();
    } catch (...) {  // nowhere to report it from a destructor; finish() reports it
    }
  }
};

struct streambuf_capsule {
  explicit streambuf_capsule(const pyb::object& file) : python_streambuf(file) {}
  streambuf python_streambuf;
};

class istream : public streambuf_capsule, public streambuf::istream {
 public:
  explicit istream(const pyb::object& file)
      : streambuf_capsule(file), streambuf::istream(python_streambuf) {}
};

class ostream : public streambuf_capsule, public streambuf::ostream {
 public:
  explicit ostream(const pyb::object& file)
      : streambuf_capsule(file), streambuf::ostream(python_streambuf) {}
};

}  // namespace pystream

namespace pybind11 {
namespace detail {

template <typename Stream, typename PyStream>
struct pystream_caster {
  static constexpr auto name = const_name("io.BytesIO");
  template <typename T>
  using cast_op_type = Stream&;

  bool load(handle src, bool) {
    if (!src) return false;
    if (getattr(src, PyStream::kNeeds, none()).is_none()) return false;
    file = reinterpret_borrow<object>(src);
    stream = std::make_unique<PyStream>(file);
    return true;
  }
  operator Stream&() { return *stream; }

  object file;
  std::unique_ptr<PyStream> stream;  // destroyed before `file`
};

struct istream_source : pystream::istream {
  using pystream::istream::istream;
  static constexpr const char* kNeeds = "read";
};
struct ostream_sink : pystream::ostream {
  using pystream::ostream::ostream;
  static constexpr const char* kNeeds = "write";
};

using istream_caster = pystream_caster<std::istream, istream_source>;
using ostream_caster = pystream_caster<std::ostream, ostream_sink>;

template <>
struct type_caster<std::istream> : istream_caster {};
template <>
struct type_caster<std::ostream> : ostream_caster {};

}  // namespace detail
}  // namespace pybind11
