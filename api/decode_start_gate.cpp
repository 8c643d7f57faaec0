/*
 * Opens and closes the gate decode threads wait on, through state shared with each pass.
 */
#include "api/decode_start_gate.h"

void DecodeStartGate::Pass::Delivered()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    delivered_ = true;
    // One condition serves all passes, so notify_one could wake the wrong thread.
    state_->opened.notify_all();
}

void DecodeStartGate::Lift()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lifted = true;
    state_->opened.notify_all();
}

void DecodeStartGate::Lower()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lifted = false;
}
