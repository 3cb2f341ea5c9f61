#ifndef PYKAVRO_ADAPTIVE_MUTEX_H
#define PYKAVRO_ADAPTIVE_MUTEX_H

#include <pthread.h>

// A mutex for short holds shared by many threads: a thread that finds it taken tries again
// for a little while before it sleeps, so that a hold of a few hundred nanoseconds costs the
// waiter no sleep and the holder no wake-up call.
class adaptive_mutex {
public:
    adaptive_mutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~adaptive_mutex() { pthread_mutex_destroy(&mutex_); }
    adaptive_mutex(const adaptive_mutex&) = delete;
    adaptive_mutex& operator=(const adaptive_mutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

#endif
