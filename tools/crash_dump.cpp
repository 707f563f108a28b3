// corvane-crash-dump: prints an agent's crash dump (the "corvane.dump"
// attachment of a fatal event) for a developer: the signal, the registers,
// the backtrace symbolised with addr2line against the images it names, the
// image list and, with --stack, the stack slice as hex.
//
//   corvane-crash-dump [--stack] corvane.dump
//
// Symbols need the very binaries that crashed (same build ids) at the paths
// in the dump, or their debug files where addr2line finds them.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One mapped binary of the crashed process. It covers start up to but not including start + size,
// and a run-time address minus bias is the address inside the file that addr2line expects.
struct Image {
  std::uint64_t start = 0, size = 0, bias = 0;
  std::string build_id, path;
};

// Fields stay zero or empty when their section is absent. parse leaves images empty; main fills it
// from images_text afterwards.
struct Dump {
  std::uint32_t signal = 0;
  std::int32_t code = 0;
  std::uint32_t pid = 0, tid = 0;
  std::uint64_t fault_addr = 0, time = 0;
  std::vector<std::uint64_t> registers, frames;
  std::uint64_t stack_start = 0;
  std::string stack, images_text, maps;
  std::vector<Image> images;
};

// Reads in the host's byte order, through memcpy because offsets need not be aligned. A value that
// would run past the end comes back as zero, so a 12-byte section 1 still yields signal, code and
// pid, with tid 0.
template <typename T>
T at(const std::string& s, std::size_t offset) {
  T v{};
  if (offset + sizeof(T) <= s.size()) std::memcpy(&v, s.data() + offset, sizeof(T));
  return v;
}

// Returns false only for a wrong header. True with a non-empty why means the sections read so far
// are usable but the closing tag 0 was not reached.
bool parse(const std::string& raw, Dump& d, std::string& why) {
  if (raw.size() < 8 || raw.compare(0, 8, "CVDUMP01") != 0) {
    why = "not a corvane crash dump (no CVDUMP01 header)";
    return false;
  }
  std::size_t pos = 8;
  // Each section is a 4-byte tag, a 4-byte length and the body. With tag 2 and length 16 at offset
  // 8, the body spans 16 to 32, gives two registers, and the next tag is read at 32.
  while (pos + 8 <= raw.size()) {
    auto tag = at<std::uint32_t>(raw, pos);
    auto len = at<std::uint32_t>(raw, pos + 4);
    pos += 8;
    if (tag == 0) return true;
    // A section whose body is cut off is dropped whole; earlier ones are kept.
    if (pos + len > raw.size()) break;
    std::string body = raw.substr(pos, len);
    switch (tag) {
      case 1:
        d.signal = at<std::uint32_t>(body, 0);
        d.code = at<std::int32_t>(body, 4);
        d.pid = at<std::uint32_t>(body, 8);
        d.tid = at<std::uint32_t>(body, 12);
        d.fault_addr = at<std::uint64_t>(body, 16);
        d.time = at<std::uint64_t>(body, 24);
        break;
      case 2:
        for (std::size_t i = 0; i + 8 <= body.size(); i += 8) d.registers.push_back(at<std::uint64_t>(body, i));
        break;
      case 3:
        for (std::size_t i = 0; i + 8 <= body.size(); i += 8) d.frames.push_back(at<std::uint64_t>(body, i));
        break;
      case 4:
        d.stack_start = at<std::uint64_t>(body, 0);
        // The size test matters: substr(8) throws on a body shorter than 8 bytes.
        d.stack = body.size() > 8 ? body.substr(8) : std::string();
        break;
      case 5: d.images_text = body; break;
      case 6: d.maps = body; break;
      default: break;  // a section of a later version
    }
    pos += len;
  }
  // A dump cut short (the agent died while writing) is still worth reading.
  why = "the dump ends early";
  return true;
}

// Each line holds start, size and bias in hex, then the build id and the path; a size of 200
// therefore means 512 bytes.
std::vector<Image> read_images(const std::string& text) {
  std::vector<Image> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Image img;
    l >> std::hex >> img.start >> img.size >> img.bias >> img.build_id;
    // The path is the rest of the line, so spaces in it survive. If a number fails to parse, the
    // stream stays failed, path stays empty and the line is skipped.
    std::getline(l >> std::ws, img.path);
    if (!img.path.empty()) out.push_back(img);
  }
  return out;
}

// The first match wins. The result points into the vector, which must not change while such
// pointers are held, as main does in by_image.
const Image* image_of(const std::vector<Image>& images, std::uint64_t addr) {
  for (const auto& img : images)
    if (addr >= img.start && addr < img.start + img.size) return &img;
  return nullptr;
}

// addr2line's "function\nfile:line" pairs for `addrs` in `path`; run
// without a shell, since the path comes from the dump.
std::vector<std::string> addr2line(const std::string& path, const std::vector<std::uint64_t>& addrs) {
  // One entry per address, in order; entries stay empty when the tool fails or its output runs
  // short, so callers can index without checking.
  std::vector<std::string> out(addrs.size());
  if (addrs.empty()) return out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  // Without -i, inlined callers are not listed, which keeps the output at exactly two lines per
  // address as the pairing loop below requires.
  std::vector<std::string> args{"addr2line", "-f", "-C", "-e", path};
  for (auto a : addrs) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
    args.emplace_back(buf);
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("addr2line", argv.data());
    // Not exit, which would flush the copy of main's unwritten stdout text that the child
    // inherited and print it twice.
    _exit(127);
  }
  // While the parent holds its own write end, the read loop would never see end of file. If fork
  // failed, this close makes the loop end at once with no text.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // Drained before waitpid, since a child with more output than the pipe holds would block and
  // never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::istringstream in(text);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    std::string fn, loc;
    if (!std::getline(in, fn) || !std::getline(in, loc)) break;
    out[i] = fn + " at " + loc;
  }
  return out;
}

// Names in the order of the dump's register section. The count, 23, is also how main recognises an
// x86 dump, so adding or removing a name changes that test.
const char* const kX86Registers[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14", "r15",
                                     "rdi", "rsi", "rbp", "rbx", "rdx", "rax",    "rcx", "rsp",
                                     "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};

}  // namespace

int main(int argc, char** argv) {
  bool with_stack = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stack") == 0)
      with_stack = true;
    else
      file = argv[i];
  }
  if (file == nullptr) {
    std::fprintf(stderr, "usage: corvane-crash-dump [--stack] DUMP\n");
    return 2;
  }
  // A file that cannot be opened reads as empty, so it fails the header check and ends with status
  // 1.
  std::ifstream in(file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  Dump d;
  std::string why;
  if (!parse(raw, d, why)) {
    std::fprintf(stderr, "%s: %s\n", file, why.c_str());
    return 1;
  }
  if (!why.empty()) std::printf("note: %s\n", why.c_str());
  d.images = read_images(d.images_text);

  std::printf("signal %u (%s), code %d, fault address 0x%llx\n", d.signal, strsignal(static_cast<int>(d.signal)),
              d.code, static_cast<unsigned long long>(d.fault_addr));
  std::printf("process %u, thread %u, at Unix time %llu\n\n", d.pid, d.tid, static_cast<unsigned long long>(d.time));

  std::printf("registers:\n");
  bool x86 = d.registers.size() == std::size(kX86Registers);
  for (std::size_t i = 0; i < d.registers.size(); ++i) {
    // Without the x86 count, indexes 0 to 30 become x0 to x30, 31 is sp and anything later is pc.
    std::string name = x86 ? kX86Registers[i] : (i < 31 ? std::to_string(i).insert(0, 1, 'x') : i == 31 ? "sp" : "pc");
    std::printf("  %-8s 0x%016llx%s", name.c_str(), static_cast<unsigned long long>(d.registers[i]),
                i % 3 == 2 ? "\n" : "");
  }
  std::printf("\n\nbacktrace (innermost first):\n");
  // Group the lookups per image: one addr2line run each. Every frame but
  // the first is a return address, so the call is one byte before it.
  std::map<const Image*, std::vector<std::size_t>> by_image;
  // Frames outside every image gather under the null key, which gets no lookup; they are printed
  // as bare addresses.
  for (std::size_t i = 0; i < d.frames.size(); ++i) by_image[image_of(d.images, d.frames[i])].push_back(i);
  std::vector<std::string> where(d.frames.size());
  for (auto& [img, idx] : by_image) {
    if (img == nullptr) continue;
    std::vector<std::uint64_t> addrs;
    // With bias 0x400000, frame 2 at 0x401235 is looked up as 0x1234, while frame 0 at the same
    // address would be looked up as 0x1235.
    for (auto i : idx) addrs.push_back(d.frames[i] - img->bias - (i > 0 ? 1 : 0));
    auto lines = addr2line(img->path, addrs);
    for (std::size_t k = 0; k < idx.size(); ++k) where[idx[k]] = lines[k];
  }
  for (std::size_t i = 0; i < d.frames.size(); ++i) {
    const Image* img = image_of(d.images, d.frames[i]);
    std::printf("  #%-3zu 0x%016llx", i, static_cast<unsigned long long>(d.frames[i]));
    if (img)
      std::printf(" %s+0x%llx", img->path.c_str(), static_cast<unsigned long long>(d.frames[i] - img->bias));
    if (!where[i].empty()) std::printf("\n        %s", where[i].c_str());
    std::printf("\n");
  }

  std::printf("\nimages:\n");
  for (const auto& img : d.images)
    std::printf("  0x%012llx %10llu %s %s\n", static_cast<unsigned long long>(img.start),
                static_cast<unsigned long long>(img.size), img.build_id.c_str(), img.path.c_str());
  std::printf("\nstack: %zu bytes from 0x%llx; memory map: %zu bytes\n", d.stack.size(),
              static_cast<unsigned long long>(d.stack_start), d.maps.size());
  if (with_stack) {
    // Words that fall inside an image are marked with its path, which helps to spot return
    // addresses the backtrace missed. A tail shorter than 8 bytes is not printed.
    for (std::size_t i = 0; i + 8 <= d.stack.size(); i += 8) {
      auto word = at<std::uint64_t>(d.stack, i);
      const Image* img = image_of(d.images, word);
      std::printf("  0x%016llx: 0x%016llx%s%s\n", static_cast<unsigned long long>(d.stack_start + i),
                  static_cast<unsigned long long>(word), img ? "  " : "", img ? img->path.c_str() : "");
    }
  }
  return 0;
}
