/*
 * AppClass: starts a routine on the device (class code 5) and can wait for
 * its answer.
 */
#ifndef _Tessal_AppClass_H_
#define _Tessal_AppClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

constexpr uint8_t cmdAPP = 5;

class aLIBEXPORT AppClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(AppClass)

    /* Sets option 1 to `parameter`. */
    aErr execute(uint32_t parameter);
    /* As above, then waits (1000 ms) for the routine's answer on option 2
     * without asking for it.  A NULL `result` is refused before anything is
     * sent; a late answer to an earlier execute is never taken.  The third
     * argument is accepted and not used. */
    aErr execute(uint32_t parameter, uint32_t* result, uint32_t timeout);
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_AppClass_H_ */
