/*
 * Answers each query from its own source: files under /proc and DMI, uname, sysconf, the boot
 * clock, the CPUID instruction or the compiler's target macros. Nothing is cached and no state is
 * shared, so the queries can be called in any order. Text read from files passes through one
 * helper that cleans and validates it.
 */
#include "GWSystemFacts.h"

#include "GWFileSystem.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Strips line feeds and NUL bytes from the end, in any mix. Text that is then empty counts as no
// answer.
std::optional<std::string> lineWithoutBreak(std::optional<std::string> text)
{
    if (!text) {
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\0')) {
        text->pop_back();
    }
    if (text->empty() || !GWIsValidUTF8(*text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> GWSystemFacts::processName(pid_t pid)
{
    // Also covers a parent outside this process's PID namespace, for which getppid returns 0.
    if (pid <= 0) {
        return std::nullopt;
    }
    return lineWithoutBreak(GWReadFile(GWPlatformPaths::procCommFile(pid), 64));
}

std::optional<std::string> GWSystemFacts::processName()
{
    return processName(::getpid());
}

std::optional<std::string> GWSystemFacts::parentProcessName()
{
    return processName(::getppid());
}

std::optional<std::string> GWSystemFacts::executablePath()
{
    const std::string link = GWPlatformPaths::procSelfExe();
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
    if (resolved) {
        return std::string(resolved.get());
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
    // shortened path and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<size_t>(n));
    return target;
}

std::optional<std::string> GWSystemFacts::kernelRelease()
{
    struct utsname names {};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    return std::string(names.release);
}

std::optional<std::string> GWSystemFacts::machine()
{
    struct utsname names {};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    return std::string(names.machine);
}

// Fixed at compile time, so it can differ from machine(): an i686 build on a 64-bit x86 kernel
// still answers "i686".
std::string GWSystemFacts::buildArchitecture()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i686";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "armv7l";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "ppc64le";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

std::optional<GWSystemFacts::CPUSignature> GWSystemFacts::cpuSignature()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int maxLeaf = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 reports the highest supported leaf, which must reach 1 for the signature query below.
    if (__get_cpuid(0, &maxLeaf, &ebx, &ecx, &edx) == 0 || maxLeaf < 1) {
        return std::nullopt;
    }
    // The vendor text is spread over EBX, EDX, ECX: "Genu" "ineI" "ntel".
    const bool intel = ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e;
    unsigned int eax = 0;
    // Overwrites ebx, ecx and edx, so the vendor comparison has to come before it.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return std::nullopt;
    }
    return CPUSignature{eax, intel};
#else
    return std::nullopt;
#endif
}

std::optional<std::string> GWSystemFacts::hardwareModel()
{
    return lineWithoutBreak(GWReadFile(GWPlatformPaths::dmiProductName(), 1024));
}

std::optional<uint64_t> GWSystemFacts::physicalMemory()
{
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot give, which would turn into a huge number in the
    // cast below.
    if (pages <= 0 || pageSize <= 0) {
        return std::nullopt;
    }
    // Widened before multiplying, so a 32-bit long cannot overflow.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

std::optional<double> GWSystemFacts::secondsSinceBoot()
{
    struct timespec now {};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return std::nullopt;
    }
    // 12 s and 500000000 ns give 12.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
