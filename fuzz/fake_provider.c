/* The provider the configuration fuzzer loads: accepts or refuses
 * initialisation (FAKE_REFUSE), or lacks the entry point (FAKE_NO_UPDATE). */
#include "zokfw/provider.h"

#ifndef FAKE_NO_UPDATE
ZOKFW_EXPORT int update(ProviderRequest *request, ProviderAnswer **answer)
{
    (void)answer;
#ifdef FAKE_REFUSE
    return request->op == PROVIDER_OP_INIT ? 7 : 0;
#else
    (void)request;
    return 0;
#endif
}
#else
ZOKFW_EXPORT int not_update(void)
{
    return 0;
}
#endif
