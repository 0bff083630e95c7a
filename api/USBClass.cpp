/*
 * USBClass: one UEI request of command 18 per accessor.
 */
#include "USBClass.h"

namespace Quenlor {
namespace Tessal {

USBClass::USBClass() = default;
USBClass::USBClass(const USBClass& other) = default;
USBClass& USBClass::operator=(const USBClass& other) = default;
USBClass::~USBClass() = default;

void USBClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdUSB, index);
}

#define aUSB_DEFINE(kind, name, option) aENTITY_DEFINE(USBClass, kind, name, option)
aUSB_ACCESSORS(aUSB_DEFINE)
#undef aUSB_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
