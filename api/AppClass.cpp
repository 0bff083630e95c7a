/*
 * AppClass: option 1 starts the routine, option 2 carries its answer.
 */
#include "AppClass.h"

namespace Quenlor {
namespace Tessal {

namespace {
constexpr uint8_t kAppExecute = 1;
constexpr uint8_t kAppResult = 2;
}  // namespace

aENTITY_CLASS_DEFINE_MEMBERS(AppClass, cmdAPP)

aErr AppClass::execute(uint32_t parameter)
{
    return setUEI32(kAppExecute, parameter);
}

aErr AppClass::execute(uint32_t parameter, uint32_t* result, uint32_t timeout)
{
    /* Refused before the routine is started: its answer could not be kept. */
    if (result == nullptr)
        return aErrParam;
    /* An answer that came after an earlier execute gave up is not ours, nor
     * the late answer of a get of the result that gave up: the wait below
     * would take either for the routine's answer. */
    aErr e = drainUEI(kAppResult);
    if (e != aErrNone)
        return e;
    e = setUEI32(kAppExecute, parameter);
    if (e != aErrNone)
        return e;
    return awaitUEI32Val(kAppResult, result, timeout);
}

}  // namespace Tessal
}  // namespace Quenlor
