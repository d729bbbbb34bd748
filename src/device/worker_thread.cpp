#include "device/worker_thread.h"

Result WorkerThread::IsScanAllowed() const
{
    if (!stopEvent.Valid() || !abortEvent.Valid() || abortEvent.IsSet())
        return E_ABORT;
    return S_OK;
}
