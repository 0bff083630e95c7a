/*
 * USBClass: one UEI request of command 18 per accessor.
 */
#include "USBClass.h"

namespace Quenlor {
namespace Tessal {

aENTITY_CLASS_DEFINE_MEMBERS(USBClass, cmdUSB)

#define aUSB_DEFINE(kind, name, option) aENTITY_DEFINE(USBClass, kind, name, option)
aUSB_ACCESSORS(aUSB_DEFINE)
#undef aUSB_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
