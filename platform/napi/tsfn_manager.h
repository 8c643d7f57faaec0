// Carries the C events over to the ArkTS thread: an unnamed worker thread takes each event off
// the thread that raised it and calls the thread-safe function "Resource", which runs the
// listener given to initAudio with the event's name and data, in the order raised.
// While events are still to come the function holds the application's event loop, so that a
// program awaiting an event stays alive for it; an idle module never keeps a process open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    // Ends the thread after the task at hand and waits for it; queued tasks are dropped unrun.
    // The module's code may be unmapped right after (the last Worker that loaded it ended):
    // no thread of ours may still be running it.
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
    std::thread thread_;    // under signal_mutex_
};

template <typename T>
class NoDestructor;

class TsfnManager {
public:
    // Made on first use and never destroyed: engine threads may raise events until the process
    // is gone. At exit it stops taking events and stops calling Node.
    static TsfnManager& Instance();

    void SetEnv(napi_env env);
    // Makes the thread-safe function; stores it when none is stored under `name` yet, else
    // releases the new one at once. False when Node-API refused to make it.
    bool CreateTsfn(const std::string& name, napi_value listener);
    int32_t Post(const std::string& name, JsEvent event);
    void Call(const std::string& name, const JsEvent& event);
    // Releases every stored function and forgets the environment.
    void ReleaseAll();

    // ArkTS thread only. A request was just queued: hold the event loop until "qep_audio_mt"
    // has handled it and no recording or playback runs. Nothing is held without a listener.
    void HoldUntilIdle(napi_env env);
    // ArkTS thread only, after the listener got an event: look again whether the engine is idle.
    void AfterEvent(napi_env env);

    TsfnManager(const TsfnManager&) = delete;
    TsfnManager& operator=(const TsfnManager&) = delete;

private:
    friend class NoDestructor<TsfnManager>;
    TsfnManager();
    static void CleanupHook(void* arg);
    static void CloseAtExit();
    void CheckActivity(napi_env env, bool confirming);
    void OnActivity(napi_env env, uint64_t question, bool active);
    void SetHeld(napi_env env, bool held);

    std::shared_ptr<TsfnWorker> worker_;
    // The environment new functions are made in (the latest initAudio's), and the one the stored
    // function was made in, with its thread.
    napi_env env_ = nullptr;
    napi_env function_env_ = nullptr;
    std::thread::id function_thread_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<napi_threadsafe_function>> functions_;
    std::atomic<bool> closed_{false};
    // ArkTS thread only: whether the loop is held, the latest question asked of the engine,
    // and how many idle answers in a row it has given.
    bool held_ = false;
    uint64_t question_ = 0;
    int idle_answers_ = 0;
};

// The twelve C callbacks that turn events into listener calls.
void RegisterEventAdapters();
