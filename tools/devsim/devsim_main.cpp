/*
 * devsim: runs one simulated device until SIGINT or SIGTERM.
 *
 *   devsim [--tcp IP[:PORT]] [--pty] [--usb DIR] [--address N] [--serial HEX]
 *          [--model N] [--heartbeat MS] [--verbose] [--discovery]
 *          [--upgrade BLOCKSIZE] [--away MS] [--silent-away] [--keep-link]
 *          [--sync-burst MS]
 *
 * After LOAD and REBOOT the device restarts: it drops its link (RST) and is
 * away for --away MS (default 300; connections refused, or with
 * --silent-away their SYNs unanswered), then comes back on the same address
 * and port.  --keep-link: LOAD keeps the link (the mode switches only).
 *
 * --upgrade also answers UEI requests (system entity values) and the
 * firmware upgrade protocol with the given block size; the device takes
 * option 10 (UEI data).
 *
 * --sync-burst MS: sync packets (module-address queries) at most MS apart
 * are one burst, of which only the first two are answered (default 50).
 *
 * --discovery (with --tcp) also answers TCP/IP discovery requests on UDP port
 * 9888 with the device's TCP address and port ("discovery IP:9888").
 *
 * Prints one line per transport ("tcp 127.0.0.2:40123", "pty /dev/pts/5",
 * "usb 1A2B3C4D in DIR") and, with --verbose, every packet.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "DeviceSim.h"
#include "DiscoveryResponder.h"
#include "UeiStore.h"
#include "UpgradeSim.h"

static void usage()
{
    fprintf(stderr,
            "usage: devsim [--tcp IP[:PORT]] [--pty] [--usb DIR] [--address N] [--serial HEX]\n"
            "              [--model N] [--heartbeat MS] [--verbose] [--discovery]\n"
            "              [--upgrade BLOCKSIZE] [--away MS] [--silent-away] [--keep-link]\n"
            "              [--sync-burst MS]\n");
}

int main(int argc, char** argv)
{
    devsim::Config cfg;
    std::string tcp, usbDir;
    bool pty = false, verbose = false, discovery = false;
    long heartbeatMs = 0;
    long upgradeBlock = -1;
    long awayMs = 300;
    bool silentAway = false, keepLink = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "devsim: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--tcp")
            tcp = value("--tcp");
        else if (a == "--pty")
            pty = true;
        else if (a == "--usb")
            usbDir = value("--usb");
        else if (a == "--address")
            cfg.moduleAddress = (uint8_t)strtoul(value("--address"), nullptr, 0);
        else if (a == "--serial")
            cfg.serialNumber = (uint32_t)strtoul(value("--serial"), nullptr, 16);
        else if (a == "--model")
            cfg.model = (uint8_t)strtoul(value("--model"), nullptr, 0);
        else if (a == "--heartbeat")
            heartbeatMs = strtol(value("--heartbeat"), nullptr, 0);
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--discovery")
            discovery = true;
        else if (a == "--upgrade")
            upgradeBlock = strtol(value("--upgrade"), nullptr, 0);
        else if (a == "--away")
            awayMs = strtol(value("--away"), nullptr, 0);
        else if (a == "--silent-away")
            silentAway = true;
        else if (a == "--keep-link")
            keepLink = true;
        else if (a == "--sync-burst")
            cfg.syncBurstMs = (uint32_t)strtoul(value("--sync-burst"), nullptr, 0);
        else {
            usage();
            return 2;
        }
    }
    if (cfg.moduleAddress == 0 || (cfg.moduleAddress & 1)) {
        fprintf(stderr, "devsim: the module address must be even and non-zero\n");
        return 2;
    }
    if ((tcp.empty() && !pty && usbDir.empty()) || (discovery && tcp.empty())) {
        usage();
        return 2;
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    devsim::Device dev(cfg);
    std::unique_ptr<devsim::UeiStore> uei;
    std::unique_ptr<devsim::UpgradeSim> upgrade;
    if (upgradeBlock >= 0) {
        uei = std::make_unique<devsim::UeiStore>(dev);
        uei->define(devsim::UpgradeSim::kCommand, 10, devsim::ValueKind::Bytes);
        upgrade = std::make_unique<devsim::UpgradeSim>(dev);
        upgrade->setBlockSize((uint16_t)upgradeBlock);
        if (!usbDir.empty())
            upgrade->setUsbDirectory(usbDir);
        devsim::UpgradeSim::Restart restart;
        restart.awayMs = awayMs < 0 ? 0 : (uint32_t)awayMs;
        restart.how = silentAway ? devsim::Device::Away::Silent : devsim::Device::Away::Refuse;
        upgrade->setRebootRestart(restart);
        restart.dropsLink = !keepLink;
        upgrade->setLoadRestart(restart);
    }
    std::unique_ptr<devsim::DiscoveryResponder> responder;
    std::string err;
    if (!tcp.empty()) {
        std::string ip = tcp;
        uint16_t port = 0;
        size_t colon = tcp.find(':');
        if (colon != std::string::npos) {
            ip = tcp.substr(0, colon);
            port = (uint16_t)strtoul(tcp.c_str() + colon + 1, nullptr, 10);
        }
        if (!dev.listenTcp(ip, port, &err)) {
            fprintf(stderr, "devsim: tcp: %s\n", err.c_str());
            return 1;
        }
        printf("tcp %s:%u\n", ip.c_str(), dev.tcpPort());
        if (discovery) {
            devsim::DiscoveryIdentity id;
            id.serialNumber = cfg.serialNumber;
            id.model = cfg.model;
            id.moduleAddress = cfg.moduleAddress;
            id.tcpPort = dev.tcpPort();
            devsim::DiscoveryOptions options;
            if (ip != "0.0.0.0")
                options.address = ip;
            responder = std::make_unique<devsim::DiscoveryResponder>(id, options);
            if (!responder->start(&err)) {
                fprintf(stderr, "devsim: discovery: %s\n", err.c_str());
                return 1;
            }
            printf("discovery %s:%u\n", ip.c_str(), (unsigned)options.requestPort);
        }
    }
    if (pty) {
        if (!dev.openPty(&err)) {
            fprintf(stderr, "devsim: pty: %s\n", err.c_str());
            return 1;
        }
        printf("pty %s\n", dev.ptyPath().c_str());
    }
    if (!usbDir.empty()) {
        if (!dev.attachUsb(usbDir, &err)) {
            fprintf(stderr, "devsim: usb: %s\n", err.c_str());
            return 1;
        }
        printf("usb %X in %s\n", cfg.serialNumber, usbDir.c_str());
    }
    fflush(stdout);

    size_t shown = 0;
    auto lastBeat = std::chrono::steady_clock::now();
    for (;;) {
        struct timespec wait = {0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        if (heartbeatMs > 0 && std::chrono::steady_clock::now() - lastBeat >=
                                   std::chrono::milliseconds(heartbeatMs)) {
            dev.sendHeartbeat(0);
            lastBeat = std::chrono::steady_clock::now();
        }
        if (verbose) {
            auto rs = dev.records();
            for (; shown < rs.size(); shown++) {
                const auto& r = rs[shown];
                printf("%8llu %s", (unsigned long long)r.ms,
                       r.direction == devsim::Direction::FromHost ? "<" : ">");
                const auto bytes = r.raw ? r.bytes : r.packet.wire();
                for (uint8_t b : bytes)
                    printf(" %02X", b);
                printf("%s\n", r.raw ? " (raw)" : "");
            }
            fflush(stdout);
        }
    }
    if (responder)
        responder->stop();
    upgrade.reset();
    dev.stop();
    return 0;
}
