// vorn::PersistStorePtr: owns an open persistent store and closes it (PersistStore::
// Close) when the scope is left, if it still holds one. Declare it before the guards
// of the store's spaces, so that they are left first.
//
// Close throws what fails. The destructor never throws: it closes the store (on a
// failure path, or where the owner did not call Close) and traces a failure of that
// close in fixed storage instead of throwing it. An owner that must know whether the
// close succeeded calls Close.
#pragma once

namespace vorn {

class PersistStore;

class PersistStorePtr {
public:
    explicit PersistStorePtr(PersistStore* store = nullptr);
    ~PersistStorePtr();
    PersistStorePtr(PersistStorePtr&& other) noexcept;
    PersistStorePtr(const PersistStorePtr&) = delete;
    PersistStorePtr& operator=(const PersistStorePtr&) = delete;

    PersistStore* Get() const { return m_store; }
    PersistStore* operator->() const { return m_store; }
    explicit operator bool() const { return m_store != nullptr; }
    // Gives the store up without closing it.
    PersistStore* Release();
    // Closes the store now (nothing when none is held); the pointer is empty afterwards,
    // also when the close throws.
    void Close();

private:
    PersistStore* m_store;
};

} // namespace vorn
