// The COM server of the ASIO driver with a stand-in for its driver object in
// the class table, so that creation through CoCreateInstance can be followed
// to the end. The stand-in answers the class id as its interface id (the
// ASIO convention) with an interface whose IUnknown slots forward to the
// owner, and it counts how often its destructor ran.
#include "asio/comserver.h"

#include "test_server.h"

namespace {

class CStandIn : public IUnknown, public CUnknown {
public:
    CStandIn(LPUNKNOWN outer, HRESULT* result) : CUnknown(WSTR("StandIn"), outer) { (void)result; }
    ~CStandIn() override {
        // Releases made during destruction must not delete it again.
        InnerAddRef();
        InnerRelease();
        g_standInDestroyed++;
        activeDriver = nullptr;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        return GetOwner()->QueryInterface(iid, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void** out) override {
        if (out == nullptr)
            return E_POINTER;
        if (IsEqualIID(iid, CLSID_VornAsioDriver)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return CUnknown::InnerQueryInterface(iid, out);
    }
};

} // namespace

int g_standInDestroyed = 0;

const FactoryTemplate g_Templates[] = {
    {TA_ASIO_CLASS_NAME, &CLSID_VornAsioDriver, CreateSingleDriver<CStandIn>, nullptr},
};
const int g_cTemplates = 1;

EXTERN_C int StandInDestroyed() {
    return g_standInDestroyed;
}
