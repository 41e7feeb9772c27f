#pragma once

namespace KwimblyTest {

// Ports on which nothing listens right now, as the kernel chooses them for a
// socket bound to port 0 on the any-address: a TCP one (IPv6, which takes
// IPv4 connections too) and a UDP one (IPv4).
int freeTcpPort();
int freeUdpPort();

} // namespace KwimblyTest
