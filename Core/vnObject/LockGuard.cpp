/*
 * Ends space transactions: the guard's destructor fails through NoThrowCheck::Fail when an
 * exception is passing, else closes the transaction and then unlocks the space; FailWith prints
 * the exception's description and fails the same way.
 */
#include "vnObject/LockGuard.h"
#include "vnUtils/Exceptions.h"
#include "vnUtils/TextWriter.h"
#include <cstdio>

namespace vorn {

LockGuard::~LockGuard()
{
    if (m_check.ExceptionPassing()) {
        std::fputs("An exception left a space transaction; the process ends so that no half-changed object is written.\n",
                   stderr);
        NoThrowCheck::Fail();
    }
    // Closed before the unlock, so the transaction ends while the space lock is still held.
    if (m_txn) m_txn->Close();
    if (m_space) m_space->Unlock();
}

void LockGuard::FailWith(std::exception_ptr e) noexcept
{
    // Printed by length: c_str() may need to make room for the terminator.
    const xstring description = DescribeException(e);
    std::fprintf(stderr, "Exception in a space transaction: %.*s\n", int(description.size()), description.data());
    std::fflush(stderr);
    NoThrowCheck::Fail();
}

} // namespace vorn
