// Carries the C events over to the ArkTS thread: an unnamed worker thread takes each event off
// the thread that raised it and calls the thread-safe function "Resource", which runs the
// listener given to initAudio with the event's name and data, in the order raised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/napi/node_api_weak.h"

// Runs on the ArkTS thread with the environment and the listener.
using JsEvent = std::function<void(napi_env env, napi_value listener)>;

class TsfnManager;

struct TsfnTask {
    TsfnManager* manager;
    std::string name;
    JsEvent event;
};

class TsfnWorker {
public:
    void Push(std::unique_ptr<TsfnTask> task, const std::shared_ptr<TsfnWorker>& self);
    // Ends the thread after the task at hand; queued tasks are dropped unrun.
    void Stop();

private:
    void Signal(const std::shared_ptr<TsfnWorker>& self);
    void Run();
    void Drain();

    std::deque<std::unique_ptr<TsfnTask>> queue_;
    std::mutex queue_mutex_;
    std::condition_variable cv_;
    std::mutex signal_mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> signalled_{false};
    bool started_ = false;  // under signal_mutex_
};

class TsfnManager {
public:
    static TsfnManager& Instance();

    void SetEnv(napi_env env);
    // Makes the thread-safe function; stores it when none is stored under `name` yet, else
    // releases the new one at once. False when Node-API refused to make it.
    bool CreateTsfn(const std::string& name, napi_value listener);
    int32_t Post(const std::string& name, JsEvent event);
    void Call(const std::string& name, const JsEvent& event);
    // Releases every stored function and forgets the environment.
    void ReleaseAll();

    ~TsfnManager();

private:
    TsfnManager();
    static void CleanupHook(void* arg);

    std::shared_ptr<TsfnWorker> worker_;
    napi_env env_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<napi_threadsafe_function>> functions_;
};

// The twelve C callbacks that turn events into listener calls.
void RegisterEventAdapters();
