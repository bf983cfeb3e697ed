#pragma once
// Hands a future's answer to a handler on a receiving object's thread, or to no one once that
// object is gone. Qt 6.4's QFuture::then(context, …) runs its continuation on the thread that ends
// the future and asserts there when the context has been destroyed meanwhile (a window closed
// before a pool answered it); in a build without assertions it goes on with a null receiver. A
// watcher owned by the receiver ends with it instead. A cancelled future answers no one, as a
// continuation of then() is not run for one. Called on the receiver's thread.

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <type_traits>
#include <utility>

namespace harkwell::Delivery {

template <typename T, typename Handler> void whenDone(QObject* receiver, QFuture<T> future, Handler&& handler)
{
    auto* watcher = new QFutureWatcher<T>(receiver);
    QObject::connect(
        watcher, &QFutureWatcherBase::finished, watcher, [watcher, handler = std::forward<Handler>(handler)]() mutable {
            watcher->deleteLater();
            if (watcher->isCanceled())
                return;
            if constexpr (std::is_void_v<T>)
                handler();
            else
                handler(watcher->result());
        });
    watcher->setFuture(std::move(future));
}

}  // namespace harkwell::Delivery
