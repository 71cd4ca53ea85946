// The work lists of the device-use state, opened to the tests that set them
// up and check them; the product reaches them only through their owners.
#pragma once

#include <list>
#include <map>

#include "state/AutoUse.h"
#include "state/BindResults.h"

struct StateTestAccess {
    static std::list<QualifiedAddressPayload>& useWhenFreeList(AutoUse& autoUse) { return autoUse.useWhenFreeList; }
    static std::list<QualifiedAddressPayload>& rebindAfterUnbindList(AutoUse& autoUse) {
        return autoUse.rebindAfterUnbindList;
    }
    static std::map<uint64_t, int>& waitingUses(AutoUse& autoUse) { return autoUse.waitingUses; }
    static std::list<AddressConnIdStringPayload>& pendingPasswordList(BindResults& results) {
        return results.pendingPasswordList;
    }
    static std::list<PasswordAttempt>& passwordAttemptList(BindResults& results) { return results.passwordAttemptList; }
};
