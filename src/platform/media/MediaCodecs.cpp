#include "platform/media/MediaCodecs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace harkwell {

namespace {

QString lastLoadError()
{
    const char* reason = ::dlerror();
    return reason ? QString::fromLocal8Bit(reason) : QStringLiteral("unknown reason");
}

// The module's file, open for as long as the process runs; `path` names it for the user.
struct ModuleFile {
    int descriptor = -1;
    QString path;
    QString error;
};

ModuleFile openModule(const QString& place)
{
    const QStringList paths = place.isEmpty()
                                  ? MediaCodecs::modulePaths(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath())
                                  : QStringList{place};
    for (const QString& path : paths) {
        const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0)
            return {descriptor, path, {}};
    }
    return {
        -1, {}, QStringLiteral("harkwell's audio codecs could not be loaded: none at %1").arg(paths.join(QStringLiteral(", ")))};
}

// process-wide: the module's file, opened by whichever comes first, the start's hold() or the first
// load(), and never closed: a child started later opens it through this process.
const ModuleFile& moduleFile(const QString& place = {})
{
    static const ModuleFile file = openModule(place);
    return file;
}

}  // namespace

std::expected<MediaCodecs*, QString> MediaCodecs::load(const QString& modulePath)
{
    // Never closed: the objects it hands out may live until the process ends. Local, so that
    // FFmpeg's symbols cannot stand in for anything else the process looks up.
    void* module = ::dlopen(QFile::encodeName(modulePath).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return std::unexpected(QStringLiteral("harkwell's audio codecs could not be loaded: %1").arg(lastLoadError()));
    using Entry = decltype(&harkwell_media_codecs);
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, "harkwell_media_codecs"));
    if (!entry)
        return std::unexpected(QStringLiteral("harkwell's audio codecs could not be loaded: %1").arg(lastLoadError()));
    return entry();
}

QStringList MediaCodecs::modulePaths(const QString& executable)
{
    // What runs from the build tree uses the module built with it, even where another build is
    // installed; an installed copy never depends on the tree it was built in.
    const QString buildTree = QFileInfo(QStringLiteral(HARKWELL_BUILD_TREE)).canonicalFilePath();
    if (!buildTree.isEmpty() && executable.startsWith(buildTree + QLatin1Char('/')))
        return {QStringLiteral(HARKWELL_CODECS_MODULE)};
    const QString name = QStringLiteral(HARKWELL_CODECS_FILE_NAME);
    QStringList paths{
        QDir::cleanPath(QFileInfo(executable).absolutePath() + QStringLiteral("/" HARKWELL_CODECS_FROM_BINARY "/") + name),
        QStringLiteral(HARKWELL_CODECS_INSTALLED "/") + name,
    };
    paths.removeDuplicates();
    return paths;
}

void MediaCodecs::hold(const QString& place) { (void)moduleFile(place); }

QString MediaCodecs::heldPlace()
{
    const ModuleFile& file = moduleFile();
    return file.descriptor < 0 ? QString() : QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(file.descriptor);
}

std::expected<MediaCodecs*, QString> MediaCodecs::load()
{
    // Process-wide: loaded once, whichever thread asks first. Through the descriptor held since the
    // start: the path may lead to another build by now, or to nothing.
    static const std::expected<MediaCodecs*, QString> loaded = []() -> std::expected<MediaCodecs*, QString> {
        const ModuleFile& file = moduleFile();
        if (file.descriptor < 0)
            return std::unexpected(file.error);
        auto codecs = load(QStringLiteral("/proc/self/fd/%1").arg(file.descriptor));
        if (!codecs)
            return std::unexpected(codecs.error() + QStringLiteral(" (%1)").arg(file.path));
        return codecs;
    }();
    return loaded;
}

}  // namespace harkwell
