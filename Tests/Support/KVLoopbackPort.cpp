/*
 * Finds a port by letting the kernel choose one, and later confirms that a given child is what
 * answers on it. The two steps are separate because the port is released in between for the child
 * to bind. The wait therefore combines a trial connection with a look through /proc, which ties
 * the listening socket to the child's open descriptors.
 */
#include "KVLoopbackPort.h"

#include "KVChildProcess.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Success means that the kernel completed the connection, which it does for a listening socket
// even before the server calls accept.
bool acceptsConnections(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// Whether the listening socket on 127.0.0.1:port is one of the child's. A
// port picked as free may be taken by another test's server before the
// child binds it; that server accepts connections all the same.
bool childListensOn(pid_t child, int port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is a listening socket; connections on the same port have other states.
        if (address == local && state == "0A")
            break;
        // Cleared after each row that does not match, so a non-empty inode after the loop comes
        // from the matching row.
        inode.clear();
    }
    if (inode.empty())
        return false;
    const std::string socketName = "socket:[" + inode + "]";
    // Without exceptions: the child may end while its descriptors are read.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(child) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code keeps one descriptor that vanished from ending the whole search.
        std::error_code linkError;
        if (std::filesystem::read_symlink(it->path(), linkError).string() == socketName)
            return true;
    }
    return false;
}

}  // namespace

int KVFreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for an unused port, which getsockname then reads back.
    address.sin_port = 0;
    int port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool KVWaitForLoopbackPort(int port, KVChildProcess& child, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (acceptsConnections(port) && childListensOn(child.processIdentifier(), port))
            return true;
        if (child.hasEnded())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}
