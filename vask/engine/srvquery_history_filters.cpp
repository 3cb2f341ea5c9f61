// "HSTFILTERS": the archive filters of the history records of all modules, one "Filt" record
// per record in table order, the record's table position as its index.

#include <cstring>

#include "srvquery_filters.h"
#include "vask/hstlib.h"
#include "srveng_handlers.h"

namespace {

class HistoryRecords : public srvquery::FilterItems {
public:
    int count() override { return hstTbl == nullptr ? 0 : nHistoryRecords; }
    int select(const void* record, char* text) override
    {
        HistoryFilterRecord written{};
        prepIncomingHstFilter(static_cast<const HistoryFilterRecord*>(record), &written);
        std::memcpy(text, written.FilterLink, sizeof written.FilterLink);
        if (written.FilterIdx < 0 || written.FilterIdx >= nHistoryRecords)
            return 12;
        selected_ = &hstTbl[written.FilterIdx];
        return 0;
    }
    void currentText(char* text) override { getHistoryFilterString(selected_->filter, text); }
    // The history server swaps the link under its table lock and frees the old one once no
    // record or watch entry shares it; "NONE", as the records show no filter, removes it.
    int replace(const char* text) override
    {
        const bool none = text[0] == '\0' || std::strcmp(text, "NONE") == 0;
        return ApplyHistoryFilter(static_cast<int>(selected_->index), none ? nullptr : text);
    }
    void dumpManifest() override
    {
        char module[6 + 1] = "";
        std::memcpy(module, selected_->eqm, 6);
        dumpHistoryManifest(module, 0);
    }
    void records(void* out, int n) override { prepOutgoingHstFilter(static_cast<HistoryFilterRecord*>(out), n); }

private:
    HistoryRecord* selected_ = nullptr;
};

} // namespace

int hstFilterQuery(Contract* contract, void* dataIn, void* dataOut)
{
    HistoryRecords records;
    return srvquery::filterQuery(contract, dataIn, dataOut, records);
}
