// The server end of a Tetherly link as a program of its own, for test
// scripts that punch the UDP path themselves (a rendezvous stand-in in
// Python, say) and pass the socket on:
//
//   kxtetherlypeer --client ADDR:PORT [--fd N | --bind ADDR:PORT] [--connect]
//                  [--relay PORT] [--chunk BYTES]
//
// --fd takes over an inherited UDP socket; --bind makes one (port 0: any).
// --connect opens the link (the client waits); without it the client's
// connect is awaited. --relay connects to 127.0.0.1:PORT (kxserver.py, plain
// or TLS) and relays that stream over the link. stdout carries one
// "PORT <n>" line (the UDP port), then "CONNECTED" and "DISCONNECTED" as the
// link comes and goes; the program ends when stdin closes.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/TetherlyPeer.h"

namespace {

bool parseAddress(const std::string& text, sockaddr_in& address) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: kxtetherlypeer --client ADDR:PORT [--fd N | --bind ADDR:PORT] [--connect] [--relay PORT] "
                 "[--chunk BYTES]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kxtest::TetherlyPeer::Options options;
    bool haveClient = false;
    int relayPort = 0;
    std::string bindText;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--client" && hasValue) {
            haveClient = parseAddress(argv[++i], options.clientAddress);
        } else if (arg == "--fd" && hasValue) {
            options.udpSocket = std::atoi(argv[++i]);
        } else if (arg == "--bind" && hasValue) {
            bindText = argv[++i];
        } else if (arg == "--connect") {
            options.connect = true;
        } else if (arg == "--relay" && hasValue) {
            relayPort = std::atoi(argv[++i]);
        } else if (arg == "--chunk" && hasValue) {
            options.chunk = static_cast<size_t>(std::atol(argv[++i]));
        } else {
            return usage();
        }
    }
    if (!haveClient || options.chunk == 0) return usage();
    if (options.udpSocket < 0) {
        sockaddr_in address{};
        if (!parseAddress(bindText.empty() ? "0.0.0.0:0" : bindText, address)) return usage();
        options.udpSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (options.udpSocket < 0 || bind(options.udpSocket, reinterpret_cast<sockaddr*>(&address), sizeof address))
            return std::perror("bind"), 1;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(options.udpSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::perror("getsockname"), 1;
    if (relayPort > 0) {
        options.streamFd = kxtest::TetherlyPeer::connectTcp(relayPort);
        if (options.streamFd < 0) return std::perror("relay connect"), 1;
    }
    kxtest::TetherlyPeer peer;
    if (!peer.start(options)) {
        std::fprintf(stderr, "%s\n", peer.error().c_str());
        return 1;
    }
    std::printf("PORT %u\n", static_cast<unsigned>(ntohs(local.sin_port)));
    std::fflush(stdout);
    // Reports the link's changes while waiting for stdin to close.
    bool saidConnected = false;
    bool saidDisconnected = false;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int r = poll(&in, 1, 100);
        if (r > 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        if (!saidConnected && peer.waitConnected(std::chrono::milliseconds(0))) {
            saidConnected = true;
            std::printf("CONNECTED\n");
            std::fflush(stdout);
        }
        if (!saidDisconnected && peer.waitDisconnected(std::chrono::milliseconds(0))) {
            saidDisconnected = true;
            std::printf("DISCONNECTED\n");
            std::fflush(stdout);
        }
    }
    peer.stop();
    return 0;
}
