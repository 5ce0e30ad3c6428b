#include "firmware/cipher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/input_file.h"
#include "common/replace_file.h"

namespace firmware {

namespace {

constexpr size_t DIGEST_LEN = 20;  // SHA-1; the whole digest is the RC4 key

// Key material must not linger: a plain memset of a buffer about to die may be dropped
// by the optimiser, a volatile store may not. Burnt memory holds 0xFF bytes, not zeros.
template <typename T>
void WipeFF(T* p, size_t n) {
  volatile T* v = p;
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<T>(~T(0));
}

// One block: i and j start at 0, S is whatever the previous block left. S is held as
// 32-bit words: byte-wide table loads and stores in this serial loop measured slower, and
// so did gathering eight key bytes into one word before the XOR. __restrict tells the
// compiler the data bytes never alias the table, so S[j] need not be reloaded after each
// output byte.
inline void CryptBlock(uint32_t* __restrict S, uint8_t* __restrict data, size_t n) {
  uint32_t i = 0, j = 0;
  size_t k = 0;
#define FWM_RC4_STEP(o)                            \
  {                                                \
    i = (i + 1) & 0xFF;                            \
    const uint32_t si = S[i];                      \
    j = (j + si) & 0xFF;                           \
    const uint32_t sj = S[j];                      \
    S[i] = sj;                                     \
    S[j] = si;                                     \
    data[k + (o)] ^= uint8_t(S[(si + sj) & 0xFF]); \
  }
  for (; k + 4 <= n; k += 4) {
    FWM_RC4_STEP(0)
    FWM_RC4_STEP(1)
    FWM_RC4_STEP(2)
    FWM_RC4_STEP(3)
  }
  for (; k < n; ++k) FWM_RC4_STEP(0)
#undef FWM_RC4_STEP
}

[[noreturn]] void NotKeyed() {
  throw fwm::Error("The RC4 cipher is used without a key");
}

}  // namespace

void Rc4Cipher::InitStr(std::string_view Key) {
  if (keyed_) Burn();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Key.data(), Key.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != DIGEST_LEN) {
    WipeFF(digest, sizeof digest);
    throw fwm::Error("SHA-1 digest of the pass phrase failed");
  }
  for (int n = 0; n < 256; ++n) S_[n] = uint8_t(n);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = uint8_t(j + S_[i] + digest[i % DIGEST_LEN]);
    std::swap(S_[i], S_[j]);
  }
  WipeFF(digest, sizeof digest);
  keyed_ = true;
}

void Rc4Cipher::Process(uint8_t* data, size_t n) {
  if (!keyed_) NotKeyed();
  uint32_t S[256];
  for (int k = 0; k < 256; ++k) S[k] = S_[k];
  for (size_t off = 0; off < n; off += CIPHER_BLOCK)
    CryptBlock(S, data + off, std::min(CIPHER_BLOCK, n - off));
  for (int k = 0; k < 256; ++k) S_[k] = uint8_t(S[k]);
  WipeFF(S, 256);
}

size_t Rc4Cipher::EncryptStream(fwm::ImageBuffer& InStream, fwm::ImageBuffer& OutStream, size_t Size) {
  if (!keyed_) NotKeyed();
  std::vector<uint8_t> buf(Size);
  size_t got = InStream.Read(buf);
  buf.resize(got);
  Process(buf.data(), buf.size());
  OutStream.Write(buf);
  return got;
}

void Rc4Cipher::Burn() {
  WipeFF(S_.data(), S_.size());
  keyed_ = false;
}

const std::array<uint8_t, 256>& Rc4Cipher::State() const {
  return S_;
}

void DecryptFirmware(fwm::ImageBuffer& image, std::string_view passPhrase) {
  Rc4Cipher cipher;
  cipher.InitStr(passPhrase);
  cipher.Process(image.Bytes().data(), image.Size());
  cipher.Burn();
}

namespace {

// Every chunk but the last ends on a block edge, so the blocks count from the file's first
// byte as if the whole file were one buffer.
static_assert(ENCRYPT_CHUNK % CIPHER_BLOCK == 0);
// The disk starts writing every few MiB while the cipher goes on, so the sync before the
// rename finds little left to write instead of the whole file.
constexpr off_t FLUSH_EVERY = off_t(4) << 20;

[[noreturn]] void FileIoError() {
  throw fwm::Error("File IO error");
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) FileIoError();
    p += w;
    n -= size_t(w);
  }
}

// Reads and writes on a thread of their own, so the cipher never waits for the kernel's
// copies: chunks go round a few buffers, read ahead of the cipher and written behind it.
// The memory is those buffers, whatever the file's size.
class ChunkPipe {
 public:
  ChunkPipe(fwm::InputFile& in, int outFd) : in_(in), outFd_(outFd) {
    for (Slot& s : slots_) s.buf.reset(new uint8_t[ENCRYPT_CHUNK]);
    thread_ = std::thread([this] { IoLoop(); });
  }
  ~ChunkPipe() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Every chunk in file order, to encipher in place: Encipher(data, size) runs on this
  // thread. Returns once the last chunk is written; a read or write failure throws.
  template <typename F>
  void Run(F&& Encipher) {
    for (size_t n = 0;; ++n) {
      Slot& s = slots_[n % SLOTS];
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return failed_ || s.state == Slot::FILLED; });
        if (failed_) FileIoError();
      }
      Encipher(s.buf.get(), s.size);
      const bool last = s.size < ENCRYPT_CHUNK;
      {
        std::lock_guard lock(m_);
        s.state = Slot::CIPHERED;
        ciphered_ = n + 1;
      }
      cv_.notify_all();
      if (last) break;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return failed_ || finished_; });
    if (failed_) FileIoError();
  }

 private:
  static constexpr size_t SLOTS = 4;
  struct Slot {
    enum State { EMPTY, FILLED, CIPHERED };
    std::unique_ptr<uint8_t[]> buf;
    size_t size = 0;
    State state = EMPTY;
  };

  // Where the I/O thread stands: the next chunk to read (r) and to write (w), and how much of
  // the output is written and handed to the disk.
  struct IoCursor {
    size_t r = 0, w = 0;
    bool eof = false;
    off_t written = 0, flushed = 0;
  };

  // The I/O thread.
  void IoLoop() {
    try {
      RunIo();
    } catch (const fwm::Error&) {
      {
        std::lock_guard lock(m_);
        failed_ = true;
      }
      cv_.notify_all();
    }
  }

  // A slot is free for chunk r only once chunk r - SLOTS is written.
  void RunIo() {
    IoCursor c;
    for (;;) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] {
        return stop_ || slots_[c.w % SLOTS].state == Slot::CIPHERED ||
               (!c.eof && slots_[c.r % SLOTS].state == Slot::EMPTY);
      });
      if (stop_) return;
      const bool canRead = !c.eof && slots_[c.r % SLOTS].state == Slot::EMPTY;
      const bool canWrite = slots_[c.w % SLOTS].state == Slot::CIPHERED;
      // Reading first when the cipher has nothing left to work on keeps it busy.
      if (canRead && (c.r == ciphered_ || !canWrite)) {
        ReadChunk(lock, c);
      } else if (WriteChunk(lock, c)) {
        finished_ = true;
        lock.unlock();
        cv_.notify_all();
        return;
      }
      lock.unlock();
      cv_.notify_all();
    }
  }

  // Reads chunk c.r into its slot; the lock is let go during the read.
  void ReadChunk(std::unique_lock<std::mutex>& lock, IoCursor& c) {
    Slot& s = slots_[c.r % SLOTS];
    lock.unlock();
    const size_t got = in_.Read(s.buf.get(), ENCRYPT_CHUNK);
    lock.lock();
    s.size = got;
    s.state = Slot::FILLED;
    c.eof = got < ENCRYPT_CHUNK;
    ++c.r;
  }

  // Writes chunk c.w out of its slot; the lock is let go during the write. True when it was the
  // last chunk.
  bool WriteChunk(std::unique_lock<std::mutex>& lock, IoCursor& c) {
    Slot& s = slots_[c.w % SLOTS];
    lock.unlock();
    WriteAll(outFd_, s.buf.get(), s.size);
    c.written += off_t(s.size);
    if (c.written - c.flushed >= FLUSH_EVERY) {
      ::sync_file_range(outFd_, c.flushed, c.written - c.flushed, SYNC_FILE_RANGE_WRITE);
      c.flushed = c.written;
    }
    const bool last = s.size < ENCRYPT_CHUNK;
    lock.lock();
    s.state = Slot::EMPTY;
    ++c.w;
    return last;
  }

  fwm::InputFile& in_;
  const int outFd_;
  std::array<Slot, SLOTS> slots_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t ciphered_ = 0;  // chunks the cipher has finished
  bool stop_ = false, failed_ = false, finished_ = false;
  std::thread thread_;
};

}  // namespace

void EncryptFileTo(const std::filesystem::path& file, std::string_view passPhrase) {
  const std::filesystem::path target = std::filesystem::path(file.string() + ".enc");
  try {
    // Only a regular file: a folder or a device has no size to encrypt over.
    fwm::InputFile in(file);
    // A half-written companion must never replace a good one: write aside, then rename,
    // which replaces the old companion in one step.
    fwm::AsideFile out(target);
    // The file goes through in chunks, so the memory used does not grow with its size. The
    // first chunks are read while the key schedule runs.
    ChunkPipe pipe(in, out.Fd());
    Rc4Cipher cipher;
    cipher.InitStr(passPhrase);
    pipe.Run([&](uint8_t* data, size_t n) { cipher.Process(data, n); });
    cipher.Burn();
    out.Replace();
    fwm::SyncFolder(target);
  } catch (const fwm::Error&) {
    FileIoError();
  }
}

}  // namespace firmware
