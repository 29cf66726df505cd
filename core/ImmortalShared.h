#pragma once

// Shared singletons compared by identity (one empty list, one argument list) are reached through an
// owner-less aliasing shared_ptr: copies touch no reference count and the object is never freed.

#include <memory>

namespace kavrel::core {

template <class T>
std::shared_ptr<const T> ImmortalShared(const T* object) noexcept {
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), object);
}

}  // namespace kavrel::core
