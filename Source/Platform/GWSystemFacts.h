#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// Facts about this process and this machine as Linux keeps them. Every
// query reads the live system; none when its source cannot be read.
class GWSystemFacts {
public:
    // The short command name the kernel keeps for a process (/proc/<pid>/comm,
    // at most 15 bytes); none when the process is gone or the name is not
    // valid UTF-8.
    static std::optional<std::string> processName(pid_t pid);
    static std::optional<std::string> processName();        // this process
    static std::optional<std::string> parentProcessName();  // its parent

    // /proc/self/exe with every symbolic link, "." and ".." resolved; the
    // link's own text when that cannot be resolved.
    static std::optional<std::string> executablePath();

    static std::optional<std::string> kernelRelease();  // uname -r
    static std::optional<std::string> machine();        // uname -m
    // The architecture this program was built for, named as uname -m names it.
    static std::string buildArchitecture();

    struct CPUSignature {
        uint32_t signature;  // EAX of CPUID leaf 1: stepping, model, family
        bool isIntel;        // vendor "GenuineIntel"
    };
    // None on processors without CPUID.
    static std::optional<CPUSignature> cpuSignature();

    // The firmware's product name (DMI), trailing line break removed.
    static std::optional<std::string> hardwareModel();
    static std::optional<uint64_t> physicalMemory();
    // Seconds since the system started, counting time spent suspended.
    static std::optional<double> secondsSinceBoot();
};
