// The fatal-signal half of the crash breadcrumb. Everything the handler touches is prepared at
// installation: the descriptor, the saved previous actions, the table of loaded images, the main
// executable's id and load address, the main thread's stack bounds and a pipe for probing memory.
// The handler itself allocates nothing, takes no lock and formats numbers by hand into fixed
// buffers; its only system calls are clock_gettime, gettid, getpid, write, read and sigaction.
//
// One line per signal:
//   <unix seconds>.<ms> signal SIGSEGV code <n> address 0x<hex> thread main|bg tid <n>
//     pc <addr> lr <addr> frames <addr>... image <ID> at 0x<hex>\n
// where an address inside a recorded image is written "<file name>+0x<offset>".
//
// The image table on Linux. The Mach-O fields map to ELF as follows:
//   - an image's "__TEXT" segment  -> its executable PT_LOAD segments (one table entry each), found
//     with dl_iterate_phdr; an address is looked up in those ranges;
//   - offset from the image start  -> offset from the image's load base (where its ELF header is
//     mapped), so that it is the virtual address that addr2line and objdump take;
//   - the main executable's UUID load command -> its GNU build-id note (NT_GNU_BUILD_ID), of which
//     the first 16 bytes are written as 36 upper-case characters 8-4-4-4-12; empty without one;
//   - the main executable's header address -> the address where its ELF header is mapped.
// The "lr" item: arm64 has a link register; x86-64 has none, so there the word at the stack pointer
// is written, which holds the return address while the faulting function has not yet built its
// frame.
// Stack bounds: Linux has no async-signal-safe way to read a thread's stack bounds, so the main
// thread's come from /proc/self/maps at installation; for other threads the walk is bounded below
// by the stack pointer and above by 64 MiB past it. Every frame is first probed for readability
// (a write of it into a pipe fails with EFAULT instead of faulting), so a bad frame pointer ends
// the walk instead of the handler.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "corvane/transport/corvane_transport.h"

namespace {

constexpr std::size_t maximumImages = 2048;
constexpr std::size_t imageNamePoolBytes = 128 * 1024;
constexpr std::size_t lineBytes = 4096;
constexpr int maximumCrashFrames = 24;
constexpr std::uintptr_t backgroundStackSpan = 64u << 20;  // bytes
constexpr std::size_t alternateStackBytes = 64 * 1024;

constexpr int breadcrumbSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGSYS};

struct Image {
    std::uintptr_t start;  // executable segment
    std::uintptr_t end;
    std::uintptr_t base;  // load base the offsets count from
    const char* name;     // after the last "/"
};

std::atomic<int> breadcrumbFd{-1};
bool installed = false;
std::mutex installMutex;
std::atomic<bool> busy{false};
struct sigaction previousActions[NSIG];

Image images[maximumImages];
std::size_t imageCount = 0;
char imageNames[imageNamePoolBytes];
std::size_t imageNamesUsed = 0;
char mainUuid[37] = {};
std::uintptr_t mainLoadAddress = 0;
std::uintptr_t mainStackLow = 0;
std::uintptr_t mainStackHigh = 0;
int probePipe[2] = {-1, -1};

// ---- Installation (ordinary code) -----------------------------------------------------------

const char* keepName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    std::size_t length = std::strlen(name) + 1;
    if (length > imageNamePoolBytes - imageNamesUsed) return nullptr;
    char* kept = imageNames + imageNamesUsed;
    std::memcpy(kept, name, length);
    imageNamesUsed += length;
    return kept;
}

void formatBuildId(const unsigned char* id, std::size_t size) {
    if (size < 16) return;
    static const char digits[] = "0123456789ABCDEF";
    std::size_t out = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) mainUuid[out++] = '-';
        mainUuid[out++] = digits[id[i] >> 4];
        mainUuid[out++] = digits[id[i] & 0xF];
    }
    mainUuid[out] = '\0';
}

void readBuildId(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        auto cursor = info->dlpi_addr + header.p_vaddr;
        auto end = cursor + header.p_memsz;
        while (cursor + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(cursor);
            std::uintptr_t name = cursor + sizeof(ElfW(Nhdr));
            std::uintptr_t descriptor = name + ((note->n_namesz + 3) & ~3u);
            std::uintptr_t next = descriptor + ((note->n_descsz + 3) & ~3u);
            if (next > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0) {
                formatBuildId(reinterpret_cast<const unsigned char*>(descriptor), note->n_descsz);
                return;
            }
            cursor = next;
        }
    }
}

int recordImage(dl_phdr_info* info, std::size_t, void* data) {
    bool& first = *static_cast<bool*>(data);
    bool isMain = first;
    first = false;
    if (info->dlpi_phnum == 0 || imageCount >= maximumImages) return 0;

    const char* path = info->dlpi_name;
    char executable[4096];
    if (isMain && (path == nullptr || path[0] == '\0')) {
        ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
        if (length <= 0) return 0;
        executable[length] = '\0';
        path = executable;
    }
    if (path == nullptr || path[0] == '\0') return 0;
    const char* name = keepName(path);
    if (name == nullptr) return 0;

    std::uintptr_t base = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && info->dlpi_addr + header.p_vaddr < base)
            base = info->dlpi_addr + header.p_vaddr - header.p_offset;
    }
    for (int i = 0; i < info->dlpi_phnum && imageCount < maximumImages; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || !(header.p_flags & PF_X)) continue;
        std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        images[imageCount++] = {start, start + header.p_memsz, base, name};
    }
    if (isMain) {
        mainLoadAddress = base;
        readBuildId(info);
    }
    return 0;
}

void recordImages() {
    bool first = true;
    dl_iterate_phdr(recordImage, &first);
}

void recordMainStack() {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::strstr(line, "[stack]") == nullptr) continue;
        unsigned long low = 0, high = 0;
        if (std::sscanf(line, "%lx-%lx", &low, &high) == 2) {
            mainStackLow = low;
            mainStackHigh = high;
        }
        break;
    }
    std::fclose(maps);
}

// A thread needs an alternate stack for the handler to run after a stack overflow.
void ensureAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    void* memory = mmap(nullptr, alternateStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t alternate{};
    alternate.ss_sp = memory;
    alternate.ss_size = alternateStackBytes;
    if (sigaltstack(&alternate, nullptr) != 0) munmap(memory, alternateStackBytes);
}

// ---- The handler (async-signal-safe) -------------------------------------------------------

// Text built in a fixed buffer; what does not fit (beyond Capacity - 1 characters) is dropped.
template <std::size_t Capacity>
struct Text {
    char text[Capacity];
    std::size_t length = 0;

    void add(char c) {
        if (length < Capacity - 1) text[length++] = c;
    }
    void add(const char* s) {
        while (*s != '\0')
            add(*s++);
    }
    void addUnsigned(std::uint64_t value, int minimumDigits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 24);
        while (count < minimumDigits && count < 24)
            digits[count++] = '0';
        while (count > 0)
            add(digits[--count]);
    }
    void addSigned(std::int64_t value) {
        if (value < 0) {
            add('-');
            addUnsigned(0 - static_cast<std::uint64_t>(value));
        } else {
            addUnsigned(static_cast<std::uint64_t>(value));
        }
    }
    void addHex(std::uintptr_t value) {
        static const char digits[] = "0123456789abcdef";
        char out[16];
        int count = 0;
        do {
            out[count++] = digits[value & 0xF];
            value >>= 4;
        } while (value != 0 && count < 16);
        add("0x");
        while (count > 0)
            add(out[--count]);
    }
    void addAddress(std::uintptr_t address) {
        const std::uintptr_t masks[] = {~std::uintptr_t{0}, (std::uintptr_t{1} << 47) - 1,
                                        (std::uintptr_t{1} << 36) - 1};
        for (std::uintptr_t mask : masks) {
            std::uintptr_t candidate = address & mask;
            for (std::size_t i = 0; i < imageCount; ++i) {
                if (candidate >= images[i].start && candidate < images[i].end) {
                    add(images[i].name);
                    add('+');
                    addHex(candidate - images[i].base);
                    return;
                }
            }
        }
        addHex(address);
    }
    void addTime() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        addUnsigned(static_cast<std::uint64_t>(now.tv_sec));
        add('.');
        addUnsigned(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
        add(' ');
    }
};
using Line = Text<lineBytes>;
using TimePrefix = Text<32>;

void writeAllSignalSafe(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written <= 0) return;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Whether `size` bytes at `address` can be read, without touching them.
bool readable(std::uintptr_t address, std::size_t size) {
    if (probePipe[1] < 0) return false;
    ssize_t written = write(probePipe[1], reinterpret_cast<const void*>(address), size);
    if (written <= 0) return false;
    char drain[16];
    while (read(probePipe[0], drain, sizeof drain) > 0) {
    }
    return static_cast<std::size_t>(written) == size;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGILL:
            return "SIGILL";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGABRT:
            return "SIGABRT";
        case SIGFPE:
            return "SIGFPE";
        case SIGBUS:
            return "SIGBUS";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "signal";
    }
}

struct Registers {
    std::uintptr_t pc, lr, fp, sp;
    bool known;
};

Registers registersOf(const void* context) {
    if (context == nullptr) return {0, 0, 0, 0, false};
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    std::uintptr_t sp = static_cast<std::uintptr_t>(machine->gregs[REG_RSP]);
    std::uintptr_t lr = 0;
    if (readable(sp, sizeof lr)) lr = *reinterpret_cast<const std::uintptr_t*>(sp);
    return {static_cast<std::uintptr_t>(machine->gregs[REG_RIP]), lr,
            static_cast<std::uintptr_t>(machine->gregs[REG_RBP]), sp, true};
#elif defined(__aarch64__)
    return {machine->pc, machine->regs[30], machine->regs[29], machine->sp, true};
#else
    (void)machine;
    return {0, 0, 0, 0, false};
#endif
}

void writeSignalLine(int signal, const siginfo_t* information, const void* context) {
    int fd = breadcrumbFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    Line line;
    line.addTime();
    line.add("signal ");
    line.add(signalName(signal));
    if (information != nullptr) {
        line.add(" code ");
        line.addSigned(information->si_code);
        line.add(" address ");
        line.addHex(reinterpret_cast<std::uintptr_t>(information->si_addr));
    }
    auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    bool mainThread = tid == getpid();
    line.add(mainThread ? " thread main" : " thread bg");
    if (tid > 0) {
        line.add(" tid ");
        line.addUnsigned(static_cast<std::uint64_t>(tid));
    }
    Registers registers = registersOf(context);
    if (registers.known) {
        line.add(" pc ");
        line.addAddress(registers.pc);
        line.add(" lr ");
        line.addAddress(registers.lr);
        line.add(" frames");
        std::uintptr_t low = registers.sp;
        std::uintptr_t top = registers.sp + backgroundStackSpan;
        if (mainThread && mainStackHigh != 0) {
            low = mainStackLow > registers.sp ? mainStackLow : registers.sp;
            top = mainStackHigh;
        }
        std::uintptr_t frame = registers.fp;
        for (int i = 0; i < maximumCrashFrames; ++i) {
            if (frame < low || frame > top - 16 || frame % 8 != 0) break;
            if (!readable(frame, 2 * sizeof(std::uintptr_t))) break;
            const auto* record = reinterpret_cast<const std::uintptr_t*>(frame);
            std::uintptr_t returnAddress = record[1];
            if (returnAddress == 0) break;
            line.add(' ');
            line.addAddress(returnAddress);
            if (record[0] <= frame) break;
            frame = record[0];
        }
    }
    if (mainUuid[0] != '\0') {
        line.add(" image ");
        line.add(mainUuid);
        line.add(" at ");
        line.addHex(mainLoadAddress);
    }
    line.add('\n');
    writeAllSignalSafe(fd, line.text, line.length);
}

void continueSignal(int signal, siginfo_t* information, void* context) {
    const struct sigaction& previous = previousActions[signal];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr &&
        reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_IGN)) {
        previous.sa_sigaction(signal, information, context);
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    sigaction(signal, &previous, nullptr);
    // A fault raised by the kernel happens again when the instruction reruns, now under the
    // restored action; a sent signal is sent again (it stays pending until this handler returns).
    if (information != nullptr && information->si_code >= 1 && information->si_code <= 65536)
        return;
    raise(signal);
}

void breadcrumbHandler(int signal, siginfo_t* information, void* context) {
    int savedErrno = errno;
    if (!busy.exchange(true, std::memory_order_acq_rel)) {
        writeSignalLine(signal, information, context);
        busy.store(false, std::memory_order_release);
    }
    errno = savedErrno;
    continueSignal(signal, information, context);
}

}  // namespace

extern "C" int corvane_crash_breadcrumb_install(const char* path) {
    std::lock_guard lock(installMutex);
    if (installed) return 0;
    if (path == nullptr) return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (probePipe[0] < 0 && pipe2(probePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        probePipe[0] = probePipe[1] = -1;
    recordImages();
    recordMainStack();
    ensureAlternateStack();
    breadcrumbFd.store(fd, std::memory_order_release);
    for (int signal : breadcrumbSignals) {
        struct sigaction action {};
        action.sa_sigaction = breadcrumbHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(signal, &action, &previousActions[signal]) != 0) return -1;
    }
    installed = true;
    return 0;
}

extern "C" void corvane_crash_breadcrumb_write(const char* text) {
    int fd = breadcrumbFd.load(std::memory_order_acquire);
    if (fd < 0 || text == nullptr) return;
    TimePrefix prefix;
    prefix.addTime();
    writeAllSignalSafe(fd, prefix.text, prefix.length);
    std::size_t length = std::strlen(text);
    writeAllSignalSafe(fd, text, length);
    if (length == 0 || text[length - 1] != '\n') writeAllSignalSafe(fd, "\n", 1);
}
