/*
 * SystemClass: one UEI request of command 3 per accessor.
 */
#include "SystemClass.h"

namespace Quenlor {
namespace Tessal {

SystemClass::SystemClass() = default;
SystemClass::SystemClass(const SystemClass& other) = default;
SystemClass& SystemClass::operator=(const SystemClass& other) = default;
SystemClass::~SystemClass() = default;

void SystemClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdSYSTEM, index);
}

#define aSYSTEM_DEFINE(kind, name, option) aENTITY_DEFINE(SystemClass, kind, name, option)
aSYSTEM_ACCESSORS(aSYSTEM_DEFINE)
#undef aSYSTEM_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
