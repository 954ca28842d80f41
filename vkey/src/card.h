// The card model: the persistent Store, the transient security and selection
// state, the working memory for the cryptographic commands, and the dispatcher
// that runs one whole command against them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apdu.h"
#include "command_table.h"
#include "faults.h"
#include "ram_state.h"
#include "state_file.h"
#include "store.h"

namespace vkey {

// Login state bits (GET DATA 00 03): 0 nobody, 1 administrator, 2 user, 3 both.
namespace login {
inline constexpr uint8_t kAdmin = 0x01;
inline constexpr uint8_t kUser = 0x02;
}  // namespace login

// What a deletion sequence has done so far (80 28 ...).
enum class DeletionStep { kNone, kEfDeleted, kAppStage1, kAppDeleted };

class Card {
  public:
    // `sink` receives the state image after every command that changed the
    // Store; it must outlive the card.
    Card(Store store, const CommandTable& table, CardFaults faults, StateSink* sink);

    // Runs one command. `command` is the assembled command (its rule's length,
    // or fewer bytes when it was cut short); `trailing_garbage` tells that the
    // last report carried non-zero bytes past the command's end. Every change
    // of the Store is handed to the sink before this returns; when the sink
    // refuses it, the Store is put back and the answer is 6581.
    Response Execute(std::span<const uint8_t> command, bool trailing_garbage = false);

    // --- for handlers ---
    Store& store() { return store_; }
    const Store& store() const { return store_; }
    RamState& ram() { return ram_; }
    const CardFaults& faults() const { return faults_; }

    // The current directory (the MF or an application DF) and current EF.
    Df& CurrentDf();
    Ef* CurrentEf();
    void SelectDf(uint16_t fid);  // also clears the login state and the current EF
    void SelectEf(uint16_t fid) { current_ef_ = fid; }
    void ClearCurrentEf() { current_ef_.reset(); }

    uint8_t login_state() const { return login_; }
    void Login(uint8_t bits) { login_ |= bits; }
    void Logout() { login_ = 0; }

    // Whether the login state satisfies an access byte (high nibble: 0 anyone,
    // 1 user, 2 administrator, anything else never). Inside a directory whose
    // creation is not ended every access is granted.
    bool AccessAllows(uint8_t access_byte) const;

    // The last GET CHALLENGE, consumed by EXTERNAL AUTHENTICATE.
    std::optional<std::array<uint8_t, 8>>& challenge() { return challenge_; }

    // The deletion sequence so far; a command that does not continue it
    // (does not call set_deletion_step) ends it.
    DeletionStep deletion_step() const { return deletion_step_; }
    uint16_t deletion_df() const { return deletion_df_; }
    void set_deletion_step(DeletionStep s, uint16_t df = 0) {
        deletion_step_ = s;
        deletion_df_ = df;
        deletion_step_set_ = true;
    }

    void RandomBytes(std::span<uint8_t> out);

    // The last state image handed to the sink (or loaded).
    const std::vector<uint8_t>& saved_image() const { return saved_image_; }

  private:
    Response Dispatch(std::span<const uint8_t> command, bool trailing_garbage);

    Store store_;
    const CommandTable& table_;
    CardFaults faults_;
    StateSink* sink_;
    RamState ram_;
    uint16_t current_df_ = kMfId;
    std::optional<uint16_t> current_ef_;
    uint8_t login_ = 0;
    std::optional<std::array<uint8_t, 8>> challenge_;
    DeletionStep deletion_step_ = DeletionStep::kNone;
    uint16_t deletion_df_ = 0;
    bool deletion_step_set_ = false;
    std::vector<uint8_t> saved_body_;
    std::vector<uint8_t> saved_image_;
};

}  // namespace vkey
