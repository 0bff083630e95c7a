/*
 * PortClass: one UEI request of command 37 per accessor.
 */
#include "PortClass.h"

namespace Quenlor {
namespace Tessal {

aENTITY_CLASS_DEFINE_MEMBERS(PortClass, cmdPORT)

#define aPORT_DEFINE(kind, name, option) aENTITY_DEFINE(PortClass, kind, name, option)
aPORT_ACCESSORS(aPORT_DEFINE)
#undef aPORT_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
