/*
 * PortClass: one UEI request of command 37 per accessor.
 */
#include "PortClass.h"

namespace Quenlor {
namespace Tessal {

PortClass::PortClass() = default;
PortClass::PortClass(const PortClass& other) = default;
PortClass& PortClass::operator=(const PortClass& other) = default;
PortClass::~PortClass() = default;

void PortClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdPORT, index);
}

#define aPORT_DEFINE(kind, name, option) aENTITY_DEFINE(PortClass, kind, name, option)
aPORT_ACCESSORS(aPORT_DEFINE)
#undef aPORT_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
