#pragma once

// Loopback ports for the services a test starts:
//
//     int port = KVFreeLoopbackPort();
//     child.start({"/usr/sbin/ippeveprinter", "-p", std::to_string(port), ...});
//     ASSERT_TRUE(KVWaitForLoopbackPort(port, child, 20.0));

class KVChildProcess;

// A TCP port on 127.0.0.1 that nothing listened on a moment ago; 0 when none
// could be had. Another process may take it before the caller's service binds
// it, so a caller tries again with a new port when its service does not come up.
int KVFreeLoopbackPort();

// Waits until the child accepts connections on 127.0.0.1:port with a socket
// of its own; false when the child ends first or the time is up.
bool KVWaitForLoopbackPort(int port, KVChildProcess& child, double seconds);
