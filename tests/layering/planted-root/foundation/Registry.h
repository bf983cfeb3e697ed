#pragma once
// Planted: the ways a header can hand out, keep or fill in an object of the process's own.

#include <QStringList>
#include <QThreadPool>

#include <expected>
#include <memory>

class Clock;
class SystemClock;

class Registry {
public:
    static Registry& shared();                        // planted: an accessor declared
    static Registry* current() { return s_current; }  // planted: an accessor defined in the header
    static std::expected<Registry*, QString> load();  // planted: an accessor behind a wrapper
    static void install(Registry& registry);          // planted: an installer
    static Clock& clock()                             // planted: an accessor defined in the header
    {
        static SystemClock clock;  // planted: a function-local static, in an inline accessor
        return clock;
    }

    // Constant data is not a service, nor is a value that never changes.
    static const QStringList& names();
    static constexpr int kLimit = 4;
    static const int kWidth;

    void add(const QString& name);

private:
    static Registry* s_current;        // planted: a static member object
    inline static QStringList s_seen;  // planted: an inline static member
    QThreadPool m_pool;                // planted: a private pool
};

// A store whose one instance a static hands out.
class Store {
public:
    explicit Store(QString domain);
    static Store standard();  // planted: the process's own store, by value
    void setValue(const QString& key, const QString& value);
};

// A value's named constants are not the process's.
class Mode {
public:
    static Mode quiet() { return Mode(0); }
    int level() const { return m_level; }
    bool operator==(const Mode&) const = default;

private:
    explicit Mode(int level, QString why = {}) : m_level(level) { }
    int m_level;
};

class Copier {
public:
    explicit Copier(Clock& clock = Registry::clock(), QObject* parent = nullptr);     // planted: a default reference
    explicit Copier(std::unique_ptr<Clock> clock = std::make_unique<SystemClock>());  // planted: a default made object
    Copier(QThreadPool& pool, int limit = 4, const QString& name = QString());
};

Registry& registry();  // planted: a free accessor in a header
extern Registry g_declared;
