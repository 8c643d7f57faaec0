#include "platform/napi/tsfn_manager.h"

#include <hilog/log.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "api/audio_context.h"
#include "api/qep_audio.h"
#include "api/qep_audio_engine.h"
#include "base/no_destructor.h"
#include "base/process_owner.h"

namespace {

constexpr const char* kResourceName = "Resource";

TsfnManager* g_manager = nullptr;
std::once_flag g_manager_once;

// The thread-safe function's ArkTS-thread callback.
void CallJs(napi_env env, napi_value listener, void* /*context*/, void* data)
{
    std::unique_ptr<JsEvent> event(static_cast<JsEvent*>(data));  // posted by TsfnManager::Call
    if (event == nullptr) return;
    if (env != nullptr && listener != nullptr) {
        (*event)(env, listener);
        ClearPendingException(env);
    }
}

void CallListener(napi_env env, napi_value listener, const char* name, napi_value data)
{
    napi_value receiver;
    napi_get_undefined(env, &receiver);
    napi_value args[2];
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &args[0]);
    args[1] = data;
    napi_value result;
    napi_value thrown = nullptr;
    bool pending = false;
    if (napi_call_function(env, receiver, listener, 2, args, &result) != napi_ok &&
        napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_get_and_clear_last_exception(env, &thrown);
    }
    TsfnManager::Instance().AfterEvent(env);
    // What the listener threw is the program's uncaught exception, as for any callback Node
    // calls: process.on('uncaughtException') sees it, and without a handler it ends the program.
    // With a handler, the next events come as before.
    if (thrown != nullptr) napi_fatal_exception(env, thrown);
}

void PostToJs(JsEvent event)
{
    TsfnManager::Instance().Post(kResourceName, std::move(event));
}

void PostEmpty(const char* name)
{
    PostToJs([name](napi_env env, napi_value listener) {
        napi_value undefined;
        napi_get_undefined(env, &undefined);
        CallListener(env, listener, name, undefined);
    });
}

void PostNumber(const char* name, int32_t value)
{
    PostToJs([name, value](napi_env env, napi_value listener) {
        napi_value number;
        napi_create_int32(env, value, &number);
        CallListener(env, listener, name, number);
    });
}

void OnError(int32_t code, const char* message)
{
    std::string text = message != nullptr ? message : "";
    PostToJs([code, text](napi_env env, napi_value listener) {
        napi_value data, code_value, message_value;
        napi_create_object(env, &data);
        napi_create_int32(env, code, &code_value);
        napi_create_string_utf8(env, text.c_str(), text.size(), &message_value);
        napi_set_named_property(env, data, "code", code_value);
        napi_set_named_property(env, data, "message", message_value);
        CallListener(env, listener, "error", data);
    });
}
void OnRecorderStarted()
{
    PostEmpty("recorderStarted");
}
void OnRecorderCompleted(int32_t ms)
{
    PostNumber("recorderCompleted", ms);
}
void OnRecorderCancelled()
{
    PostEmpty("recorderCancelled");
}
void OnRecorderProgress(int32_t ms)
{
    PostNumber("recorderProgress", ms);
}
void OnRecorderFailed(int32_t code)
{
    PostNumber("recorderFailed", code);
}
void OnPlayerStarted(int32_t ms)
{
    PostNumber("playerStarted", ms);
}
void OnPlayerStopped()
{
    PostEmpty("playerStopped");
}
void OnPlayerEnded()
{
    PostEmpty("playerEnded");
}
void OnPlayerInterrupted()
{
    PostEmpty("playerInterrupted");
}
void OnPlayerProgress(int32_t ms)
{
    PostNumber("playerProgress", ms);
}
void OnPlayerFailed(int32_t code)
{
    PostNumber("playerFailed", code);
}

}  // namespace

void RegisterEventAdapters()
{
    qep_audio_register_on_error_event(&OnError);
    qep_audio_register_on_recorder_started_event(&OnRecorderStarted);
    qep_audio_register_on_recorder_completed_event(&OnRecorderCompleted);
    qep_audio_register_on_recorder_cancelled_event(&OnRecorderCancelled);
    qep_audio_register_on_recorder_progress_event(&OnRecorderProgress);
    qep_audio_register_on_recorder_failed_event(&OnRecorderFailed);
    qep_audio_register_on_player_started_event(&OnPlayerStarted);
    qep_audio_register_on_player_stopped_event(&OnPlayerStopped);
    qep_audio_register_on_player_ended_event(&OnPlayerEnded);
    qep_audio_register_on_player_interrupted_event(&OnPlayerInterrupted);
    qep_audio_register_on_player_progress_event(&OnPlayerProgress);
    qep_audio_register_on_player_failed_event(&OnPlayerFailed);
}

void TsfnWorker::Push(std::unique_ptr<TsfnTask> task, const std::shared_ptr<TsfnWorker>& self)
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(std::move(task));
    }
    Signal(self);
}

void TsfnWorker::Signal(const std::shared_ptr<TsfnWorker>& self)
{
    std::lock_guard<std::mutex> lock(signal_mutex_);
    if (!started_ && self) {
        started_ = true;
        // The manager, never destroyed, keeps the worker alive; Stop joins the thread.
        thread_ = std::thread([this] { Run(); });
    }
    signalled_.store(true);
    cv_.notify_all();
}

void TsfnWorker::Stop()
{
    stop_.store(true);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(signal_mutex_);
        started_ = true;  // no thread is started after this
        thread = std::move(thread_);
        signalled_.store(true);
        cv_.notify_all();
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a stop from the worker's own task: it returns after that task
    } else {
        thread.join();
    }
}

void TsfnWorker::Run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(signal_mutex_);
            cv_.wait(lock, [this] { return signalled_.load(); });
            signalled_.store(false);
        }
        if (stop_.load()) return;
        Drain();
        if (stop_.load()) return;
    }
}

void TsfnWorker::Drain()
{
    for (;;) {
        std::unique_ptr<TsfnTask> task;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (queue_.empty() || stop_.load()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task->manager->Call(task->name, task->event);
    }
}

TsfnManager::TsfnManager() : worker_(std::make_shared<TsfnWorker>()) {}

TsfnManager& TsfnManager::Instance()
{
    std::call_once(g_manager_once, [] {
        static NoDestructor<TsfnManager> manager;
        g_manager = manager.get();
        std::atexit(&TsfnManager::CloseAtExit);
    });
    return *g_manager;
}

// The engine's own shut-down at exit still raises events, on other threads and after this
// handler as often as before it: they are dropped here, never posted to a manager that is gone.
// Node is not called either. After a normal end the environment's clean-up already released
// the function; after process.exit() Node abandons the environment without clean-up and its
// loop never runs again, so releasing there would only touch what Node is tearing down.
void TsfnManager::CloseAtExit()
{
    // A forked child has no worker to stop, and may find its lock taken for good.
    if (InForkedChild()) return;
    TsfnManager& manager = *g_manager;
    manager.closed_.store(true);
    {
        // Waits for a call in progress on the worker.
        std::lock_guard<std::mutex> lock(manager.mutex_);
        manager.functions_.clear();
        manager.env_ = nullptr;
        manager.function_env_ = nullptr;
    }
    manager.worker_->Stop();
}

void TsfnManager::SetEnv(napi_env env)
{
    std::lock_guard<std::mutex> lock(mutex_);
    env_ = env;
}

// Node frees the environment's functions after its clean-up hooks: release ours before that.
void TsfnManager::CleanupHook(void* arg)
{
    auto* manager = static_cast<TsfnManager*>(arg);
    manager->ReleaseAll();
    manager->held_ = false;
}

bool TsfnManager::CreateTsfn(const std::string& name, napi_value listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (env_ == nullptr || closed_.load()) return false;
    napi_value resource_name;
    napi_create_string_utf8(env_, name.c_str(), name.size(), &resource_name);
    napi_threadsafe_function tsfn = nullptr;
    if (napi_create_threadsafe_function(env_, listener, nullptr, resource_name, 0, 1, nullptr, nullptr,
                                        nullptr, &CallJs, &tsfn) != napi_ok ||
        tsfn == nullptr) {
        return false;
    }
    // Held only while events are to come (HoldUntilIdle).
    napi_unref_threadsafe_function(env_, tsfn);
    if (functions_.count(name) != 0) {
        // The first listener stays; the new function is never used.
        napi_release_threadsafe_function(tsfn, napi_tsfn_release);
        return true;
    }
    functions_[name] = std::make_unique<napi_threadsafe_function>(tsfn);
    function_env_ = env_;
    function_thread_ = std::this_thread::get_id();
    // Added after the function was made, so it runs before the function's own clean-up.
    napi_add_env_cleanup_hook(env_, &TsfnManager::CleanupHook, this);
    return true;
}

int32_t TsfnManager::Post(const std::string& name, JsEvent event)
{
    if (closed_.load()) return 0;
    worker_->Push(std::unique_ptr<TsfnTask>(new TsfnTask{this, name, std::move(event)}), worker_);
    return 0;
}

void TsfnManager::Call(const std::string& name, const JsEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = functions_.find(name);
    if (it == functions_.end() || *it->second == nullptr) return;
    napi_threadsafe_function tsfn = *it->second;
    if (napi_acquire_threadsafe_function(tsfn) != napi_ok) return;
    auto copy = std::make_unique<JsEvent>(event);
    if (napi_call_threadsafe_function(tsfn, copy.get(), napi_tsfn_blocking) == napi_ok) {
        copy.release();  // CallJs's now
    } else {
        copy.reset();
        OH_LOG_Print(LOG_APP, LOG_ERROR, 1, "VOST_OHOS", "%{public}s", "call tsfn failed");
    }
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

void TsfnManager::ReleaseAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : functions_) {
        if (entry.second && *entry.second != nullptr)
            napi_release_threadsafe_function(*entry.second, napi_tsfn_release);
    }
    functions_.clear();
    env_ = nullptr;
    function_env_ = nullptr;
    function_thread_ = std::thread::id();
}

void TsfnManager::HoldUntilIdle(napi_env env)
{
    SetHeld(env, true);
    if (held_) CheckActivity(env, false);
}

void TsfnManager::AfterEvent(napi_env env)
{
    if (held_) CheckActivity(env, false);
}

// Asks "qep_audio_mt" whether a recording or playback runs, behind every request queued so
// far; the answer comes back through the worker and the function, behind every event raised
// before it. Only the answer to the latest question counts: a request or an event since then
// asked again.
void TsfnManager::CheckActivity(napi_env env, bool confirming)
{
    const uint64_t question = ++question_;
    if (!confirming) idle_answers_ = 0;
    std::shared_ptr<QEPAudioEngine> engine = PeekEngine();
    if (!engine) {
        SetHeld(env, false);
        return;
    }
    engine->ReportActivity([this, question](bool active) {
        Post(kResourceName, [this, question, active](napi_env e, napi_value /*listener*/) {
            OnActivity(e, question, active);
        });
    });
}

void TsfnManager::OnActivity(napi_env env, uint64_t question, bool active)
{
    if (!held_ || question != question_) return;
    // A running activity ends with an event, which asks again.
    if (active) return;
    // Idle: asked once more, so that events the engine queued on "qep_audio_mt" while it went
    // idle (a shut-down reports the activity it ended) reach the listener before the loop may end.
    if (++idle_answers_ < 2) {
        CheckActivity(env, true);
        return;
    }
    SetHeld(env, false);
}

void TsfnManager::SetHeld(napi_env env, bool held)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = functions_.find(kResourceName);
    // Every load on the function's thread has an environment of its own; the function belongs
    // to the one that made it.
    if (it == functions_.end() || env == nullptr || function_env_ == nullptr ||
        std::this_thread::get_id() != function_thread_) {
        held_ = false;
        return;
    }
    if (held == held_) return;
    if (held) {
        napi_ref_threadsafe_function(function_env_, *it->second);
    } else {
        napi_unref_threadsafe_function(function_env_, *it->second);
    }
    held_ = held;
}
