/* libcurl (static, Schannel) links and reports its version and TLS back end. */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

/* Exits with 0 only if the linked libcurl is 7.88.1, uses Schannel for TLS, lists https and hands
   out an easy handle. */
int main(void) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  printf("libcurl %s, TLS %s\n", info->version, info->ssl_version ? info->ssl_version : "none");
  /* ssl_version is null in a build without TLS, so it is tested before strstr. */
  int ok = strcmp(info->version, "7.88.1") == 0 && (info->features & CURL_VERSION_SSL) &&
           info->ssl_version && strstr(info->ssl_version, "Schannel") != NULL;
  const char *const *p;
  int https = 0;
  /* The protocol list ends with a null pointer. */
  for (p = info->protocols; *p; ++p) https |= strcmp(*p, "https") == 0;
  CURL *curl = curl_easy_init();
  ok = ok && https && curl != NULL;
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  puts(ok ? "curl smoke ok" : "curl smoke FAILED");
  return ok ? 0 : 1;
}
