#include "card.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace vkey {

Card::Card(Store store, const CommandTable& table, CardFaults faults, StateSink* sink)
    : store_(std::move(store)), table_(table), faults_(std::move(faults)), sink_(sink) {
    saved_body_ = store_.Serialize();
    saved_image_ = EncodeState(store_);
}

Df& Card::CurrentDf() {
    if (current_df_ != kMfId) {
        if (Df* app = store_.FindApp(current_df_)) return *app;
        current_df_ = kMfId;  // the directory is gone (deleted, or a change put back)
        current_ef_.reset();
    }
    return store_.mf;
}

Ef* Card::CurrentEf() {
    if (!current_ef_) return nullptr;
    Ef* ef = CurrentDf().FindEf(*current_ef_);
    if (ef == nullptr) current_ef_.reset();
    return ef;
}

void Card::SelectDf(uint16_t fid) {
    current_df_ = fid;
    current_ef_.reset();
    login_ = 0;
}

bool Card::AccessAllows(uint8_t access_byte) const {
    const Df* df = current_df_ == kMfId ? &store_.mf : nullptr;
    if (df == nullptr) {
        for (const auto& app : store_.apps) {
            if (app.fid == current_df_) df = &app;
        }
    }
    if (df != nullptr && !df->finished) return true;
    switch (access_byte >> 4) {
        case 0x0:
            return true;
        case 0x1:
            return (login_ & login::kUser) != 0;
        case 0x2:
            return (login_ & login::kAdmin) != 0;
        default:
            return false;
    }
}

void Card::RandomBytes(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Response Card::Execute(std::span<const uint8_t> command, bool trailing_garbage) {
    // What the command may change besides the Store, put back with it when
    // the change cannot be stored: a refused command leaves the login state
    // and the selection as they were (a right PIN whose counter reset is not
    // stored logs nobody in).
    const uint8_t login_before = login_;
    const uint16_t df_before = current_df_;
    const std::optional<uint16_t> ef_before = current_ef_;
    Response r = Dispatch(command, trailing_garbage);
    std::vector<uint8_t> body = store_.Serialize();
    if (body != saved_body_) {
        std::vector<uint8_t> image = EncodeState(store_);
        // A response too long for the wire is a fault of its handler: the
        // command is refused as a whole, like one whose change is not stored.
        if (r.data.size() > kMaxResponseData || sink_ == nullptr || !sink_->Save(image)) {
            // Back to the last stored card (its body always parses: every
            // handler keeps the card's invariants, and the fuzzer checks it).
            if (auto stored = Store::Parse(saved_body_)) store_ = std::move(*stored);
            login_ = login_before;
            current_df_ = df_before;
            current_ef_ = ef_before;
            deletion_step_ = DeletionStep::kNone;  // the step did not happen
            return Response::Status(sw::kMemoryFailure);
        }
        saved_body_ = std::move(body);
        saved_image_ = std::move(image);
    }
    if (r.data.size() > kMaxResponseData) return Response::Status(sw::kMemoryFailure);
    return r;
}

Response Card::Dispatch(std::span<const uint8_t> command, bool trailing_garbage) {
    DeletionStep previous = deletion_step_;
    deletion_step_ = DeletionStep::kNone;
    if (command.size() < 2) return Response::Status(sw::kLength);
    const uint8_t cla = command[0];
    const uint8_t ins = command[1];
    if (auto it = faults_.status.find(ins); it != faults_.status.end()) {
        return Response::Status(it->second);
    }
    const CommandEntry* entry = table_.Find(cla, ins);
    if (entry == nullptr) {
        if (!table_.KnowsClass(cla) || table_.KnowsInstruction(ins)) return Response::Status(sw::kClass);
        return Response::Status(sw::kInstruction);
    }
    const size_t expected = table_.CommandLength(command);
    if (command.size() < 4 || expected < 4 || command.size() != expected || trailing_garbage) {
        return Response::Status(sw::kLength);
    }
    Apdu apdu;
    apdu.cla = cla;
    apdu.ins = ins;
    apdu.p1 = command[2];
    apdu.p2 = command[3];
    apdu.p3 = command.size() > 4 ? command[4] : 0;
    apdu.raw = command;
    const size_t offset = entry->length.data_offset;
    apdu.data = offset < command.size() ? command.subspan(offset) : std::span<const uint8_t>{};
    deletion_step_ = previous;  // handlers that continue a deletion sequence read it
    Response r = entry->handler(*this, apdu);
    if (!deletion_step_set_) deletion_step_ = DeletionStep::kNone;
    deletion_step_set_ = false;
    return r;
}

}  // namespace vkey
