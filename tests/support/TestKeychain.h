#pragma once
// A keychain over a test's store, on pools of its own made as the application makes them. The
// keychain ends first and waits for its reads and writes; the pools end after it.

#include "platform/threads/ThreadPool.h"
#include "service/Keychain.h"

namespace harkwell::test {

class TestKeychain {
public:
    explicit TestKeychain(SecretStore& store) : m_keychain(store, m_tokenWriter, m_keyringReaders)
    {
        m_tokenWriter.setMaxThreadCount(1);
        m_keyringReaders.setObjectName(QStringLiteral("hw.keyring"));
        m_keyringReaders.setMaxThreadCount(4);
    }

    Keychain& operator*() { return m_keychain; }
    Keychain* operator->() { return &m_keychain; }
    Keychain* get() { return &m_keychain; }

private:
    ThreadPool m_tokenWriter;
    ThreadPool m_keyringReaders;
    Keychain m_keychain;
};

}  // namespace harkwell::test
