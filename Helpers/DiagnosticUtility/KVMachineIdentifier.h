#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// 16 bytes that identify this machine in a diagnostic archive without showing
// its hardware address: derived from the address of the machine's last
// network interface that sits on a device. All zero when none can be read.
// Computed once per process; each call returns its own copy.
std::vector<uint8_t> KVMachineIdentifier();

// The computation behind it, run afresh over a registry library of the
// caller's choosing (a test's stand-in); nothing is cached.
std::vector<uint8_t> KVMachineIdentifierFromRegistryLibrary(const std::string& library);

// The derivation from one six-byte hardware address.
std::vector<uint8_t> KVMachineIdentifierFromHardwareAddress(const std::array<uint8_t, 6>& address);
