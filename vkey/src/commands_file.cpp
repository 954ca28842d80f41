// The file-system family: SELECT, READ BINARY, UPDATE BINARY, CREATE FILE and
// the deletion sequences.
#include <algorithm>
#include <vector>

#include "card.h"
#include "command_table.h"

namespace vkey {

namespace {

uint16_t Fid(std::span<const uint8_t> d) {
    return static_cast<uint16_t>(d[0] << 8 | d[1]);
}

std::vector<uint8_t> Bytes(std::span<const uint8_t> d) {
    return {d.begin(), d.end()};
}

// 62 0A, zeros to byte 6, identifier at 7-8, type at 9, size + 10 at 10-11.
Response EfSelectResponse(const Ef& ef) {
    std::vector<uint8_t> r(12, 0);
    r[0] = 0x62;
    r[1] = 0x0A;
    r[7] = static_cast<uint8_t>(ef.fid >> 8);
    r[8] = static_cast<uint8_t>(ef.fid);
    r[9] = ef.type;
    const size_t size = ef.data.size() + 10;
    r[10] = static_cast<uint8_t>(size >> 8);
    r[11] = static_cast<uint8_t>(size);
    return Response::Ok(std::move(r));
}

// 6F, length of the rest, 00, name length + 4, identifier at 4-5, 00,
// name length + 2, 00, 00, name from byte 10.
Response DfSelectResponse(const Df& df) {
    const size_t n = df.name.size();
    std::vector<uint8_t> r(10, 0);
    r[0] = 0x6F;
    r[1] = static_cast<uint8_t>(n + 8);
    r[3] = static_cast<uint8_t>(n + 4);
    r[4] = static_cast<uint8_t>(df.fid >> 8);
    r[5] = static_cast<uint8_t>(df.fid);
    r[7] = static_cast<uint8_t>(n + 2);
    r.insert(r.end(), df.name.begin(), df.name.end());
    return Response::Ok(std::move(r));
}

Response SelectDirectory(Card& card, Df* df, bool continues_deletion) {
    if (df == nullptr) return Response::Status(sw::kNotFound);
    if (!df->finished) return Response::Status(sw::kDfNotFinished);
    const uint16_t fid = df->fid;
    Response r = DfSelectResponse(*df);
    card.SelectDf(fid);
    // Re-selecting the directory between the two stages of its deletion.
    if (continues_deletion && card.deletion_step() == DeletionStep::kAppStage1 && card.deletion_df() == fid) {
        card.set_deletion_step(DeletionStep::kAppStage1, fid);
    }
    return r;
}

Response SelectFile(Card& card, Ef* ef) {
    if (ef == nullptr) return Response::Status(sw::kNotFound);
    card.SelectEf(ef->fid);
    return EfSelectResponse(*ef);
}

}  // namespace

// 00 A4 P1 00 Lc: 00 DF by identifier, 04 DF by name, 02 EF by identifier,
// 06 EF by name (in the current directory).
Response CmdSelect(Card& card, const Apdu& apdu) {
    if (apdu.p2 != 0x00) return Response::Status(sw::kP1P2);
    const auto& d = apdu.data;
    Store& store = card.store();
    switch (apdu.p1) {
        case 0x00: {
            if (d.size() != 2) return Response::Status(sw::kLength);
            const uint16_t fid = Fid(d);
            return SelectDirectory(card, fid == kMfId ? &store.mf : store.FindApp(fid), true);
        }
        case 0x04:
            if (d.empty() || d.size() > kMaxNameLength) return Response::Status(sw::kLength);
            return SelectDirectory(card, store.FindAppByName(Bytes(d)), true);
        case 0x02:
            if (d.size() != 2) return Response::Status(sw::kLength);
            return SelectFile(card, card.CurrentDf().FindEf(Fid(d)));
        case 0x06:
            if (d.empty() || d.size() > kMaxNameLength) return Response::Status(sw::kLength);
            return SelectFile(card, card.CurrentDf().FindEfByName(Bytes(d)));
        default:
            return Response::Status(sw::kP1P2);
    }
}

// 00 B0 P1 P2 Le: Le bytes of the current EF from offset P1 P2 (Le 00: 256).
Response CmdReadBinary(Card& card, const Apdu& apdu) {
    Ef* ef = card.CurrentEf();
    if (ef == nullptr) return Response::Status(sw::kConditions);
    if (IsSecretEfType(ef->type) || !card.AccessAllows(ef->read_access)) {
        return Response::Status(sw::kSecurity);
    }
    const size_t offset = size_t{apdu.p1} << 8 | apdu.p2;
    const size_t n = apdu.p3 == 0 ? 256 : apdu.p3;
    if (offset > ef->data.size()) return Response::Status(sw::kP1P2);
    if (n > ef->data.size() - offset) return Response::Status(sw::kLength);
    auto first = ef->data.begin() + static_cast<long>(offset);
    return Response::Ok(std::vector<uint8_t>(first, first + static_cast<long>(n)));
}

// 00 D6 P1 P2 Lc data: writes the data into the current EF at offset P1 P2.
Response CmdUpdateBinary(Card& card, const Apdu& apdu) {
    Ef* ef = card.CurrentEf();
    if (ef == nullptr) return Response::Status(sw::kConditions);
    if (!card.AccessAllows(ef->write_access)) return Response::Status(sw::kSecurity);
    const size_t offset = size_t{apdu.p1} << 8 | apdu.p2;
    if (apdu.data.empty()) return Response::Status(sw::kLength);
    if (offset > ef->data.size()) return Response::Status(sw::kP1P2);
    if (apdu.data.size() > ef->data.size() - offset) return Response::Status(sw::kLength);
    std::copy(apdu.data.begin(), apdu.data.end(), ef->data.begin() + static_cast<long>(offset));
    return Response::Status(sw::kOk);
}

// 80 E0 02 00 Lc: record (fid, type, read, write, size) [+ name].
Response CmdCreateEf(Card& card, const Apdu& apdu) {
    const auto& d = apdu.data;
    if (d.size() < 7 || d.size() > 7 + kMaxNameLength) return Response::Status(sw::kLength);
    const bool named = d.size() > 7;
    if (named && card.faults().refuse_named_ef) return Response::Status(sw::kData);
    Ef ef;
    ef.fid = Fid(d);
    ef.type = d[2];
    ef.read_access = d[3];
    ef.write_access = d[4];
    const size_t size = size_t{d[5]} << 8 | d[6];
    ef.name = Bytes(d.subspan(7));
    // 0000 stands for "no file" in the key-material commands; FFFF is reserved.
    if (ef.fid == kMfId || ef.fid == 0x0000 || ef.fid == 0xFFFF || !IsKnownEfType(ef.type) ||
        size > kMaxEfSize) {
        return Response::Status(sw::kData);
    }
    Df& df = card.CurrentDf();
    if (!card.AccessAllows(df.create_access)) return Response::Status(sw::kSecurity);
    if (df.FindEf(ef.fid) != nullptr || df.FindEfByName(ef.name) != nullptr ||
        (&df == &card.store().mf && card.store().FindApp(ef.fid) != nullptr)) {
        return Response::Status(sw::kConditions);
    }
    if (size > card.store().FreeSpace() || df.efs.size() >= MaxEfsPerDf()) {
        return Response::Status(sw::kNoRoom);
    }
    ef.data.assign(size, 0);
    const uint16_t fid = ef.fid;
    df.efs.push_back(std::move(ef));
    card.SelectEf(fid);
    return Response::Status(sw::kOk);
}

// 80 E0 01 00 Lc: fid, create access, 00, name. The new DF is made directly
// under the MF and becomes the current directory, its creation open.
Response CmdCreateDf(Card& card, const Apdu& apdu) {
    const auto& d = apdu.data;
    if (d.size() < 5 || d.size() > 4 + kMaxNameLength) return Response::Status(sw::kLength);
    Store& store = card.store();
    Df df;
    df.fid = Fid(d);
    df.create_access = d[2];
    df.name = Bytes(d.subspan(4));
    df.finished = false;
    if (df.fid == kMfId || df.fid == 0x0000 || df.fid == 0xFFFF) return Response::Status(sw::kData);
    auto reuses = [&](const Df& app) { return app.fid == df.fid || app.name == df.name; };
    const bool clash = std::any_of(store.apps.begin(), store.apps.end(),
                                   [&](const Df& app) { return reuses(app) && app.finished; });
    if (clash || store.mf.FindEf(df.fid) != nullptr) return Response::Status(sw::kConditions);
    // A DF whose creation was never ended (the creator stopped midway) cannot
    // be selected or deleted; a new creation of its name or identifier
    // replaces it, with whatever it holds.
    const auto replaced = std::count_if(store.apps.begin(), store.apps.end(), reuses);
    if (store.apps.size() - static_cast<size_t>(replaced) >= kMaxApplications) {
        return Response::Status(sw::kNoRoom);
    }
    std::erase_if(store.apps, reuses);
    const uint16_t fid = df.fid;
    store.apps.push_back(std::move(df));
    card.SelectDf(fid);
    return Response::Status(sw::kOk);
}

// 80 E0 01 01 02 fid: ends the creation of the current DF.
Response CmdEndCreateDf(Card& card, const Apdu& apdu) {
    if (apdu.data.size() != 2) return Response::Status(sw::kLength);
    Df& df = card.CurrentDf();
    if (&df == &card.store().mf || df.fid != Fid(apdu.data) || df.finished) {
        return Response::Status(sw::kConditions);
    }
    df.finished = true;
    return Response::Status(sw::kOk);
}

Response CmdCreateFile(Card& card, const Apdu& apdu) {
    if (apdu.p1 == 0x02 && apdu.p2 == 0x00) return CmdCreateEf(card, apdu);
    if (apdu.p1 == 0x01 && apdu.p2 == 0x00) return CmdCreateDf(card, apdu);
    if (apdu.p1 == 0x01 && apdu.p2 == 0x01) return CmdEndCreateDf(card, apdu);
    return Response::Status(sw::kP1P2);
}

// 80 28 00 01: delete the current EF (its write access applies).
Response CmdDeleteSelectedEf(Card& card) {
    Ef* ef = card.CurrentEf();
    if (ef == nullptr) return Response::Status(sw::kConditions);
    if (!card.AccessAllows(ef->write_access)) return Response::Status(sw::kSecurity);
    auto& efs = card.CurrentDf().efs;
    const uint16_t fid = ef->fid;
    std::erase_if(efs, [&](const Ef& e) { return e.fid == fid; });
    card.ClearCurrentEf();
    card.set_deletion_step(DeletionStep::kEfDeleted);
    return Response::Status(sw::kOk);
}

// 80 28 22 22: first stage of deleting the current application DF.
Response CmdDeleteAppStage1(Card& card) {
    Df& df = card.CurrentDf();
    if (&df == &card.store().mf) return Response::Status(sw::kConditions);
    card.set_deletion_step(DeletionStep::kAppStage1, df.fid);
    return Response::Status(sw::kOk);
}

// 80 28 00 22: after stage 1 and a re-selection of the same DF, deletes it
// with everything in it; the MF becomes current.
Response CmdDeleteAppStage2(Card& card) {
    Df& df = card.CurrentDf();
    if (card.deletion_step() != DeletionStep::kAppStage1 || &df == &card.store().mf ||
        df.fid != card.deletion_df()) {
        return Response::Status(sw::kConditions);
    }
    const uint16_t fid = df.fid;
    std::erase_if(card.store().apps, [&](const Df& a) { return a.fid == fid; });
    card.SelectDf(kMfId);
    card.set_deletion_step(DeletionStep::kAppDeleted);
    return Response::Status(sw::kOk);
}

// 80 28 00 02: ends a deletion (of an EF or an application).
Response CmdDeleteFinish(Card& card) {
    if (card.deletion_step() != DeletionStep::kEfDeleted &&
        card.deletion_step() != DeletionStep::kAppDeleted) {
        return Response::Status(sw::kConditions);
    }
    return Response::Status(sw::kOk);
}

Response CmdDelete(Card& card, const Apdu& apdu) {
    const uint16_t p = static_cast<uint16_t>(apdu.p1 << 8 | apdu.p2);
    if (p != 0x0001 && p != 0x2222 && p != 0x0022 && p != 0x0002) return Response::Status(sw::kP1P2);
    if (apdu.data.size() != 8) return Response::Status(sw::kLength);
    switch (p) {
        case 0x0001:
            return CmdDeleteSelectedEf(card);
        case 0x2222:
            return CmdDeleteAppStage1(card);
        case 0x0022:
            return CmdDeleteAppStage2(card);
        default:
            return CmdDeleteFinish(card);
    }
}

void RegisterFileCommands(CommandTable& table) {
    table.Add({0x00, 0xA4, ShortData(), CmdSelect, "SELECT"});
    table.Add({0x00, 0xB0, NoData(), CmdReadBinary, "READ BINARY"});
    table.Add({0x00, 0xD6, ShortData(), CmdUpdateBinary, "UPDATE BINARY"});
    table.Add({0x80, 0xE0, ShortData(), CmdCreateFile, "CREATE FILE"});
    table.Add({0x80, 0x28, ShortData(), CmdDelete, "DELETE FILE"});
}

}  // namespace vkey
