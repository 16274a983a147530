/*
 * Decides whether an ELF or PE library is whole by comparing the offsets and sizes in its headers
 * with the file's length, and returns the first mismatch as text. checkFile opens the path, reads
 * a regular file of at most 1 GiB into memory and hands the bytes to check, which picks checkElf
 * or checkPe by the leading magic. Both parsers take multi-byte fields through a Reader, and test
 * the bounds of a header or table before using its contents. Faults of the file come back as
 * strings; running out of memory is thrown as std::bad_alloc.
 */
#include "platform/host/modulefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "platform/common/utf.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mexhost::modulefile {
namespace {

using Bytes = std::span<const unsigned char>;

// Little-endian fields read at any offset; `ok` turns false at the first read past the end.
struct Reader {
  Bytes bytes;
  // Sticky: no later read sets it back to true, so one test at the end of a parser covers all the
  // reads before it.
  bool ok = true;

  uint64_t read(uint64_t offset, unsigned width) {
    if (!holds(offset, width)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift; as a plain int it could not be shifted by
    // up to 56 bits.
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{bytes[offset + i]} << (8 * i);
    return v;
  }
  uint64_t u16(uint64_t offset) { return read(offset, 2); }
  uint64_t u32(uint64_t offset) { return read(offset, 4); }
  uint64_t u64(uint64_t offset) { return read(offset, 8); }

  // True when [offset, offset + size) lies inside the file, without overflow.
  bool holds(uint64_t offset, uint64_t size) const {
    // The first test must come first, since the subtraction would wrap for an offset past the end.
    // With 100 bytes, offset 96 and size 8 fail because 8 > 4.
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
  bool holdsTable(uint64_t offset, uint64_t count, uint64_t entrySize) const {
    // An empty table passes whatever its offset is. The division keeps count * entrySize from
    // wrapping round to a small product that would seem to fit.
    return count == 0 ||
           (entrySize != 0 && count <= UINT64_MAX / entrySize && holds(offset, count * entrySize));
  }
};

std::string at(const char* what, uint64_t offset, uint64_t size, std::size_t fileSize) {
  return std::string(what) + " at offset " + std::to_string(offset) + " (" + std::to_string(size) +
         " bytes) lies past the end of the file (" + std::to_string(fileSize) +
         " bytes): it is cut short or damaged";
}

std::optional<std::string> checkElf(Reader& r) {
  const std::size_t size = r.bytes.size();
  // The class and byte order are indexed directly from bytes, without Reader's bounds test, and
  // check has only made sure of 4 bytes.
  if (size < 16) return "it is too short for an ELF header";
  unsigned elfClass = r.bytes[4];
  if (elfClass != 1 && elfClass != 2) return "its ELF class is neither 32-bit nor 64-bit";
  if (r.bytes[5] != 1) return "it is not a little-endian ELF file";
  const bool wide = elfClass == 2;
  const uint64_t headerSize = wide ? 64 : 52;
  if (!r.holds(0, headerSize)) return at("the ELF header", 0, headerSize, size);
  // Reads a field that is 8 bytes wide in a 64-bit file and 4 in a 32-bit one.
  auto word = [&](uint64_t offset) { return wide ? r.u64(offset) : r.u32(offset); };

  uint64_t type = r.u16(16);
  if (type != 3) return "it is not a shared object (ELF type " + std::to_string(type) + ")";
  uint64_t phoff = word(wide ? 32 : 28);
  uint64_t shoff = word(wide ? 40 : 32);
  uint64_t phentsize = r.u16(wide ? 54 : 42);
  uint64_t phnum = r.u16(wide ? 56 : 44);
  uint64_t shentsize = r.u16(wide ? 58 : 46);
  uint64_t shnum = r.u16(wide ? 60 : 48);

  const uint64_t phSize = wide ? 56 : 32;
  const uint64_t shSize = wide ? 64 : 40;
  if (phnum == 0) return "it has no program headers";
  // The loop below reads at fixed places within an entry, so the declared size must be exactly the
  // one those places belong to.
  if (phentsize != phSize) return "its program header size is " + std::to_string(phentsize);
  if (!r.holdsTable(phoff, phnum, phentsize)) {
    return at("the program header table", phoff, phnum * phentsize, size);
  }
  bool loadable = false;
  for (uint64_t i = 0; i < phnum; ++i) {
    uint64_t ph = phoff + i * phentsize;
    uint64_t ptype = r.u32(ph);
    uint64_t offset = wide ? r.u64(ph + 8) : r.u32(ph + 4);
    uint64_t filesz = wide ? r.u64(ph + 32) : r.u32(ph + 16);
    uint64_t memsz = wide ? r.u64(ph + 40) : r.u32(ph + 20);
    if (ptype == 1) {  // PT_LOAD: mapped from the file
      loadable = true;
      // The opposite, more memory than file, is normal: the loader fills the rest with zeros, as
      // for .bss.
      if (filesz > memsz) return "a loadable segment holds more of the file than of memory";
    }
    // A NULL entry's other fields have no meaning and GNU_STACK serves only for its flags, so
    // their ranges are not held against the file.
    if (ptype == 0 || ptype == 6 || ptype == 0x6474e551) continue;  // NULL, PHDR, GNU_STACK
    if (!r.holds(offset, filesz)) return at("a segment", offset, filesz, size);
  }
  if (!loadable) return "it has no loadable segment";

  // Section headers are optional: a file with both fields zero skips this block and can still
  // pass.
  if (shnum != 0 || shoff != 0) {
    if (shentsize != shSize) return "its section header size is " + std::to_string(shentsize);
    if (!r.holdsTable(shoff, shnum, shentsize)) {
      return at("the section header table", shoff, shnum * shentsize, size);
    }
    for (uint64_t i = 0; i < shnum; ++i) {
      uint64_t sh = shoff + i * shentsize;
      uint64_t stype = r.u32(sh + 4);
      uint64_t offset = wide ? r.u64(sh + 24) : r.u32(sh + 16);
      uint64_t secsize = wide ? r.u64(sh + 32) : r.u32(sh + 20);
      // A NOBITS section such as .bss states a size but occupies no file bytes, so testing its
      // range could refuse a whole file.
      if (stype == 0 || stype == 8) continue;  // SHT_NULL, SHT_NOBITS: nothing in the file
      if (!r.holds(offset, secsize)) return at("a section", offset, secsize, size);
    }
  }
  if (!r.ok) return "its headers cannot be read";
  return std::nullopt;
}

std::optional<std::string> checkPe(Reader& r) {
  const std::size_t size = r.bytes.size();
  if (!r.holds(0, 64)) return at("the DOS header", 0, 64, size);
  uint64_t pe = r.u32(0x3c);
  // 24 bytes are the 4-byte signature and the 20-byte COFF header; this must precede the memcmp,
  // which reads the bytes directly.
  if (!r.holds(pe, 24)) return at("the PE header", pe, 24, size);
  if (std::memcmp(r.bytes.data() + pe, "PE\0\0", 4) != 0) return "it has no PE signature";
  uint64_t sections = r.u16(pe + 6);
  uint64_t symbolTable = r.u32(pe + 12);
  uint64_t symbols = r.u32(pe + 16);
  uint64_t optionalSize = r.u16(pe + 20);
  uint64_t characteristics = r.u16(pe + 22);
  if (!(characteristics & 0x2000)) return "it is not a DLL";
  uint64_t opt = pe + 24;
  if (optionalSize < 2 || !r.holds(opt, optionalSize)) {
    return at("the optional header", opt, optionalSize, size);
  }
  uint64_t magic = r.u16(opt);
  if (magic != 0x10b && magic != 0x20b) return "its optional header is neither PE32 nor PE32+";
  const bool plus = magic == 0x20b;
  const uint64_t directoriesAt = plus ? 112 : 96;
  // Guarantees that the fields read at opt + 60 and just before the directories lie within the
  // optional header, whose own range was tested above.
  if (optionalSize < directoriesAt) return "its optional header is too short";
  uint64_t headersSize = r.u32(opt + 60);
  if (!r.holds(0, headersSize)) return at("the headers", 0, headersSize, size);
  // The section table follows the optional header at its declared size. With pe = 128 and
  // optionalSize = 240 it starts at 128 + 24 + 240 = 392, and 3 sections of 40 bytes end at 512.
  if (!r.holdsTable(opt + optionalSize, sections, 40)) {
    return at("the section table", opt + optionalSize, sections * 40, size);
  }
  for (uint64_t i = 0; i < sections; ++i) {
    uint64_t s = opt + optionalSize + i * 40;
    uint64_t rawSize = r.u32(s + 16);
    uint64_t rawAt = r.u32(s + 20);
    if (rawSize && !r.holds(rawAt, rawSize)) return at("a section", rawAt, rawSize, size);
  }
  // The certificate table is the one directory whose address is a file offset.
  uint64_t directories = r.u32(opt + directoriesAt - 4);
  // The certificate table is entry 4, counting from 0, at 8 bytes an entry, so both the directory
  // count and the optional header must reach past five entries: 112 + 40 = 152 bytes for PE32+.
  if (directories > 4 && optionalSize >= directoriesAt + 5 * 8) {
    uint64_t certAt = r.u32(opt + directoriesAt + 4 * 8);
    uint64_t certSize = r.u32(opt + directoriesAt + 4 * 8 + 4);
    if (certSize && !r.holds(certAt, certSize)) {
      return at("the certificate table", certAt, certSize, size);
    }
  }
  if (symbolTable) {  // COFF symbols, then the string table's 4-byte length
    // With no symbols holdsTable accepts any offset, so the second test is the one that bounds
    // symbolTable. For a table at 1000 with 10 symbols, the string table's length is read at 1180.
    if (!r.holdsTable(symbolTable, symbols, 18) || !r.holds(symbolTable + symbols * 18, 4)) {
      return at("the symbol table", symbolTable, symbols * 18 + 4, size);
    }
    uint64_t strings = r.u32(symbolTable + symbols * 18);
    // The stored length counts its own 4 bytes, hence the range starts at the length field and not
    // after it.
    if (!r.holds(symbolTable + symbols * 18, strings)) {
      return at("the string table", symbolTable + symbols * 18, strings, size);
    }
  }
  if (!r.ok) return "its headers cannot be read";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check(std::span<const unsigned char> bytes) {
  Reader r{bytes};
  // The magic is split into two literals because a hex escape takes every hex digit that follows,
  // and E is one.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(),
                                       "\x7f"
                                       "ELF",
                                       4) == 0)
    return checkElf(r);
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return checkPe(r);
  if (bytes.empty()) return "the file is empty";
  return "it is not a shared library (neither ELF nor PE)";
}

std::optional<std::string> checkFile(const std::string& path) {
  // Tested before the buffer is allocated, so a huge file costs no memory; a file of exactly this
  // size is still read.
  constexpr uint64_t largest = uint64_t{1} << 30;
#if defined(_WIN32)
  // A wide path, from UTF-8 as the loader's, so that every name opens.
  std::wstring wide = utf::toWide(path);
  // CreateFileW, opened as below, fails on a directory with a mere access error, so directories
  // are recognised first. If the attributes cannot be had, the open reports the reason.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return "it is a directory";
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY) throw std::bad_alloc();
    return "it cannot be opened (Windows error " + std::to_string(code) + ")";
  }
  // Closes the handle on every way out, including an exception from allocating the buffer.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{file};
  if (GetFileType(file) != FILE_TYPE_DISK) return "it is not a regular file";
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return "its size cannot be read";
  if (static_cast<uint64_t>(size.QuadPart) > largest) return "it is larger than 1 GiB";
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size.QuadPart));
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD got = 0;
    // ReadFile counts in a DWORD, so the file is taken in pieces of at most 16 MiB: 40 MiB makes
    // requests of 16, 16 and 8.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 24));
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr)) return "it cannot be read";
    // A successful read of nothing means the file ended before its stated size; without this test
    // the loop would never finish.
    if (got == 0) return "it cannot be read";
    done += got;
  }
#else
  // Without blocking, so that a FIFO or a device is refused at once instead of waiting for a
  // writer; only a regular file is read.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since later library calls may change errno.
    int error = errno;
    if (error == ENOMEM) throw std::bad_alloc();  // not a fault of the file
    if (error == EISDIR) return "it is a directory";
    return "it cannot be opened: " + std::string(std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat about {};
  if (fstat(fd, &about) != 0) return "its size cannot be read";
  // Opening a directory read-only normally succeeds on POSIX systems, so the EISDIR case above
  // does not catch it.
  if (S_ISDIR(about.st_mode)) return "it is a directory";
  if (!S_ISREG(about.st_mode)) return "it is not a regular file";
  if (static_cast<uint64_t>(about.st_size) > largest) return "it is larger than 1 GiB";
  unsigned char probe = 0;  // a file of /proc or /sys: no size, yet it has bytes
  // A truly empty file gives 0 here and goes on to check, which reports it as empty. The byte
  // consumed is not missed, as that path returns.
  if (about.st_size == 0 && read(fd, &probe, 1) > 0) return "it is not a regular file";
  std::vector<unsigned char> bytes(static_cast<std::size_t>(about.st_size));
  for (std::size_t done = 0; done < bytes.size();) {
    // read may deliver less than asked, so the loop resumes at done until the buffer is full; a
    // signal's interruption just repeats the call.
    ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOMEM) throw std::bad_alloc();
    if (got <= 0) return "it cannot be read";  // an error, or cut short while being read
    done += static_cast<std::size_t>(got);
  }
#endif
  return check({bytes.data(), bytes.size()});
}

}  // namespace mexhost::modulefile
