#ifndef VASK_RUNTIME_LIFELONG_H
#define VASK_RUNTIME_LIFELONG_H

// State that threads of the library may still touch while the process ends (a module's thread,
// a run left to its thread, the client state's own end at exit): made on first use and never
// destroyed, so that no static's end, in whatever order, takes it away from under them. What
// it holds stays reachable to the end of the process.
namespace vask {

template <typename T>
T& lifelong()
{
    static T* const state = new T;
    return *state;
}

} // namespace vask

#endif
