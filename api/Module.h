/*
 * Module: one device, reached through one Link at one module address.
 *
 * Copies share the Link of their source (one connection), and copy the
 * module address, networking flag and model.  The Link is released when the
 * last Module (or Link copy) that refers to it goes.
 */
#ifndef _Tessal_Module_H_
#define _Tessal_Module_H_

#include <memory>

#include "Link.h"

namespace Quenlor {
namespace Tessal {

class aLIBEXPORT Module {
public:
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool autoNetwork, uint8_t model);
    Module(const Module& other);
    Module& operator=(const Module& other);
    virtual ~Module();

    /* ---- connecting ---- */
    aErr connect(linkType type, uint32_t serialNumber);
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    aErr connectFromSpec(linkSpec spec);
    aErr connectThroughLinkModule(Module* router);
    aErr reconnect();
    aErr disconnect();
    bool isConnected();
    linkStatus getStatus();

    /* ---- accessors ---- */
    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    void setNetworkingMode(bool networking);
    Link* getLink() const;
    aErr getLinkSpecifier(linkSpec* spec);
    aErr getConfig(NimboConfig* config);
    aErr setConfig(NimboConfig config);
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    /* ---- device requests ---- */
    aErr getBuild(uint32_t* build);
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t entityClass, uint8_t* count);
    aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count);
    aErr entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group);
    aErr debug(const uint8_t* data, uint8_t length);

private:
    aErr _autoNetwork();
    aErr infoRequest(uint8_t payloadLength, const uint8_t* payload, uint8_t* replyLength,
                     uint8_t* reply);

    std::shared_ptr<Link> m_link;
    uint8_t m_address;
    bool m_networking;
    uint8_t m_model;
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_Module_H_ */
