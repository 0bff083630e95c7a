/*
 * Module: connecting, the module-address query and the module information
 * and debug echo requests.
 */
#include "Module.h"

#include <string.h>

#include "aDebug.h"
#include "aTime.h"

namespace Quenlor {
namespace Tessal {

namespace {

// Command codes of the module information request and the debug echo; every reply is matched on
// this code as its first data byte.
constexpr uint8_t kInfoCommand = 0x49;
constexpr uint8_t kEchoCommand = 0x17;
// Each address query waits up to 1000 ms for a reply and pauses 5 ms after a failed try. A device
// that never answers therefore costs about 4 × 1005 ms before aErrNotReady. A link that is not
// connected fails each try at once, costing only the 4 pauses.
constexpr int kAddressTries = 4;
constexpr uint32_t kAddressWaitMS = 1000;
constexpr uint32_t kAddressPauseMS = 5;

// The address reply is any packet with no data bytes; _autoNetwork takes that packet's address
// field as the module's address.
uint8_t sEmptyPacketFilter(const aPacket* p, void*)
{
    return p->length == 0;
}

// Each Module built by a constructor gets a Link of its own; copies and assignments share it
// through the shared pointer instead of opening a second one.
std::shared_ptr<Link> makeLink()
{
    return std::make_shared<Link>("Link");
}

}  // namespace

// Networking defaults to on, so every connect path ends in the address query of _autoNetwork.
Module::Module(uint8_t address, uint8_t model)
    : m_link(makeLink()), m_address(address), m_networking(true), m_model(model)
{
}

Module::Module(uint8_t address, bool autoNetwork, uint8_t model)
    : m_link(makeLink()), m_address(address), m_networking(autoNetwork), m_model(model)
{
}

Module::Module(const Module& other) = default;

// Only the pointer is copied, so both Modules drive one Link; disconnecting through either affects
// both.
Module& Module::operator=(const Module& other)
{
    if (this != &other) {
        m_link = other.m_link;
        m_address = other.m_address;
        m_networking = other.m_networking;
        m_model = other.m_model;
    }
    return *this;
}

Module::~Module()
{
    // Drops this Module's share; the Link itself goes only when its last holder releases it.
    m_link.reset();
}

/* ---- connecting ---- */

aErr Module::_autoNetwork()
{
    // With networking off, or with no Link, the stored address stands unchanged and the call
    // succeeds.
    if (!m_networking || !m_link)
        return aErrNone;
    uint8_t answer = 0;
    aErr result = aErrNotReady;
    /* The device is asked only when its link knows no address: a device
     * answers few such queries that come close together, and a server
     * answers them for its clients anyway. */
    if (m_link->isConnected() && aLink_GetKnownModuleAddress(m_link->getLinkHandle(), &answer) == aErrNone)
        result = aErrNone;
    // The loop is entered only when the link reported no known address. Each try sends an empty
    // packet to aPACKET_ADDR_SYNC and waits for the first empty packet that comes back.
    for (int i = 0; i < kAddressTries && result != aErrNone; i++) {
        result = aErrNotReady;
        uint32_t h = m_link->getLinkHandle();
        if (m_link->isConnected()) {
            aPacket* q = aPacket_CreateWithData(aPACKET_ADDR_SYNC, 0, (const uint8_t*)"");
            if (q != nullptr) {
                aLink_PutPacket(h, q);
                aPacket_Destroy(&q);
            }
            aPacket* r = aLink_AwaitFirst(h, sEmptyPacketFilter, nullptr, kAddressWaitMS);
            if (r != nullptr) {
                answer = r->address;
                aPacket_Destroy(&r);
                result = aErrNone;
            }
        }
        if (result == aErrNone)
            break;
        aTime_MSSleep(kAddressPauseMS);
    }
    if (result != aErrNone) {
        aDebug_Printf(aDEBUG_AUTONETWORK, "BOO! Failed to autoNetwork\n");
        return aErrNotReady;
    }
    // An answer of 0 never overwrites the stored address. Otherwise the replying address wins: a
    // Module built for address 2 whose reply comes from 6 ends with m_address 6.
    if (answer != 0 && answer != m_address)
        m_address = answer;
    return aErrNone;
}

aErr Module::connect(linkType type, uint32_t serialNumber)
{
    // A serial number of 0 is refused here; discoverAndConnect passes it on to the Link unchecked.
    if (serialNumber == 0)
        return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber)
{
    if (!m_link)
        return aErrInitialization;
    aErr e = m_link->discoverAndConnect(type, serialNumber, m_model);
    if (e != aErrNone)
        return e;
    return _autoNetwork();
}

// The steps run in a fixed order: refuse while connected, store the spec, refuse if a link id
// already exists, connect, then query the address. The spec stays set even when a later step
// fails.
aErr Module::connectFromSpec(linkSpec spec)
{
    if (!m_link)
        return aErrInitialization;
    if (m_link->isConnected())
        return aErrBusy;
    aErr e = m_link->setLinkSpecifier(spec);
    if (e != aErrNone)
        return e;
    if (m_link->getLinkHandle() != 0)
        return aErrConnection;
    e = m_link->connect();
    if (e != aErrNone)
        return e;
    return _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* router)
{
    if (!m_link)
        return aErrInitialization;
    // An already connected Module succeeds without looking at the router at all.
    if (m_link->isConnected())
        return aErrNone;
    if (router == nullptr || !router->m_link)
        return aErrInitialization;
    linkSpec spec;
    if (router->m_link->getLinkSpecifier(&spec) != aErrNone)
        return aErrNotFound;
    NimboConfig config;
    router->m_link->getConfig(&config);
    aErr e = setConfig(config);
    if (e != aErrNone)
        return e;
    // With the router's network transport on, the spec is turned into a Nimbo spec aimed at the
    // router's interface and port. Only the low 16 bits of the port are kept, so 0x12345 becomes
    // 0x2345.
    if (config.enabled) {
        spec.type = linkTypeNimbo;
        spec.transport = config.networkInterface;
        spec.transport2 = config.assignedPort & 0xFFFF;
    }
    e = m_link->setLinkSpecifier(spec);
    if (e != aErrNone)
        return e;
    // The router must hold a live link id before this Link can be routed through it.
    if (router->m_link->getLinkHandle() == 0)
        return aErrInitialization;
    e = m_link->connectThroughLinkModule(*router->m_link);
    if (e != aErrNone)
        return e;
    // The address query is switched off afterwards, so a later reconnect of this Module skips
    // _autoNetwork.
    m_networking = false;
    return aErrNone;
}

aErr Module::reconnect()
{
    // Reuses the spec set by an earlier connect; a Module that still holds a link id gets
    // aErrConnection instead of a second link.
    if (!m_link)
        return aErrInitialization;
    if (m_link->getLinkHandle() != 0)
        return aErrConnection;
    aErr e = m_link->connect();
    if (e != aErrNone)
        return e;
    return _autoNetwork();
}

aErr Module::disconnect()
{
    if (!m_link)
        return aErrInitialization;
    // The Link's own result is not passed on; once a Link exists this always reports aErrNone.
    m_link->disconnect();
    return aErrNone;
}

bool Module::isConnected()
{
    return m_link && m_link->isConnected();
}

linkStatus Module::getStatus()
{
    if (!m_link)
        return 8;
    return m_link->getStatus();
}

/* ---- accessors ---- */

uint8_t Module::getModuleAddress() const
{
    return m_address;
}

void Module::setModuleAddress(uint8_t address)
{
    m_address = address;
}

void Module::setNetworkingMode(bool networking)
{
    m_networking = networking;
}

Link* Module::getLink() const
{
    return m_link.get();
}

aErr Module::getLinkSpecifier(linkSpec* spec)
{
    if (!m_link)
        return aErrNotReady;
    if (spec == nullptr)
        return aErrParam;
    return m_link->getLinkSpecifier(spec);
}

aErr Module::getConfig(NimboConfig* config)
{
    if (!m_link)
        return aErrNotReady;
    if (config == nullptr)
        return aErrParam;
    return m_link->getConfig(config);
}

aErr Module::setConfig(NimboConfig config)
{
    if (!m_link)
        return aErrNotReady;
    return m_link->setConfig(config);
}

aErr Module::enablePacketLog(const char* path)
{
    if (!m_link)
        return aErrConfiguration;
    return m_link->enablePacketLog(path);
}

aErr Module::disablePacketLog()
{
    // Unlike enablePacketLog, turning the log off also requires a live link id.
    if (!m_link || m_link->getLinkHandle() == 0)
        return aErrConfiguration;
    return m_link->disablePacketLog();
}

/* ---- device requests ---- */

/* Sends one module information request and waits for its reply (a reply to
 * an earlier, timed-out request is never taken for it: sendPacket). */
aErr Module::infoRequest(uint8_t payloadLength, const uint8_t* payload, uint8_t* replyLength,
                         uint8_t* reply)
{
    // payload[0] is the information sub-command, so callers must pass at least one payload byte.
    if (!m_link || !m_link->isConnected())
        return aErrConnection;
    aErr e = m_link->sendPacket(m_address, kInfoCommand, payloadLength, payload);
    if (e != aErrNone)
        return e;
    uint8_t match[2] = {kInfoCommand, payload[0]};
    /* getBuild matches its sub-command too; the others the command only. */
    *replyLength = payload[0] == 0xFF ? 2 : 1;
    return m_link->receivePacket(m_address, match, replyLength, reply);
}

// A build reply is 6 bytes: command, sub-command, then the build most significant byte first.
// Bytes 00 01 02 03 give 0x00010203.
aErr Module::getBuild(uint32_t* build)
{
    if (build == nullptr)
        return aErrParam;
    if (!m_link)
        return aErrInitialization;
    if (!m_link->isConnected())
        return aErrConnection;
    const uint8_t payload[1] = {0xFF};
    uint8_t len = 0, data[aPACKET_MAX_DATA] = {0};
    aErr e = infoRequest(1, payload, &len, data);
    if (e != aErrNone)
        return e;
    if (len != 6)
        return aErrSize;
    *build = ((uint32_t)data[2] << 24) | ((uint32_t)data[3] << 16) | ((uint32_t)data[4] << 8) |
             data[5];
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    // Of the flags, only bit 6 or bit 7 may be set, never both. So 0x00, 0x40 and 0x80 pass, while
    // 0xC0 or 0x41 give aErrParam before anything is sent.
    if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0)
        return aErrParam;
    const uint8_t payload[5] = {1, command, option, index, flags};
    uint8_t len = 0, data[aPACKET_MAX_DATA] = {0};
    aErr e = infoRequest(5, payload, &len, data);
    if (e != aErrNone)
        return e;
    // The reply must echo sub-command 1 and the same command, option and index. Its last byte is
    // returned as the aErr itself.
    if (len != 6 || data[1] != 1 || data[2] != command || data[3] != option || data[4] != index)
        return aErrUnknown;
    return (aErr)data[5];
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count)
{
    if (count == nullptr)
        return aErrParam;
    *count = 0;
    const uint8_t payload[2] = {4, entityClass};
    uint8_t len = 0, data[aPACKET_MAX_DATA] = {0};
    aErr e = infoRequest(2, payload, &len, data);
    if (e != aErrNone)
        return e;
    // The expected reply is command, sub-command 4, the class asked about, then the count.
    if (len != 4 || data[1] != 4 || data[2] != entityClass)
        return aErrUnknown;
    *count = data[3];
    return aErrNone;
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count)
{
    if (count == nullptr)
        return aErrParam;
    *count = 0;
    const uint8_t payload[3] = {5, entityClass, subClass};
    uint8_t len = 0, data[aPACKET_MAX_DATA] = {0};
    aErr e = infoRequest(3, payload, &len, data);
    if (e != aErrNone)
        return e;
    // Same layout as classQuantity with the subclass added, so the count moves to the fifth byte.
    if (len != 5 || data[1] != 5 || data[2] != entityClass || data[3] != subClass)
        return aErrUnknown;
    *count = data[4];
    return aErrNone;
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group)
{
    if (group == nullptr)
        return aErrParam;
    *group = 0;
    const uint8_t payload[3] = {6, entityClass, subClass};
    uint8_t len = 0, data[aPACKET_MAX_DATA] = {0};
    aErr e = infoRequest(3, payload, &len, data);
    if (e != aErrNone)
        return e;
    // The group is read from the fifth byte of a reply echoing sub-command 6, the class and the
    // subclass.
    if (len != 5 || data[1] != 6 || data[2] != entityClass || data[3] != subClass)
        return aErrUnknown;
    *group = data[4];
    return aErrNone;
}

aErr Module::debug(const uint8_t* data, uint8_t length)
{
    if (!m_link || !m_link->isConnected())
        return aErrConnection;
    if (length > 0 && data == nullptr)
        return aErrParam;
    aErr e = m_link->sendPacket(m_address, kEchoCommand, length, data);
    if (e != aErrNone)
        return e;
    const uint8_t match[1] = {kEchoCommand};
    // len goes in as 1 so only the echo command byte is matched.
    uint8_t len = 1, reply[aPACKET_MAX_DATA] = {0};
    e = m_link->receivePacket(m_address, match, &len, reply);
    if (e != aErrNone)
        return e;
    // The device must echo every byte sent after the command byte: 3 bytes sent need a 4-byte
    // reply whose last 3 equal them, or the result is aErrIO.
    if (len != (uint8_t)(length + 1) || (length > 0 && memcmp(reply + 1, data, length) != 0))
        return aErrIO;
    return aErrNone;
}

}  // namespace Tessal
}  // namespace Quenlor
