// The offline region rule: whether this machine looks as if it sat in the China region and whether
// a chosen model service lies overseas. Together they decide the provider dialog's proxy warning.
// Nothing here asks the network; every judgement comes from the environment and the address.

const CHINA_ZONES = ['Asia/Shanghai', 'Asia/Chongqing', 'Asia/Urumqi', 'Asia/Harbin', 'PRC'];
const CHINA_CITIES = ['Shanghai', 'Chongqing', 'Urumqi', 'Harbin'];

// Providers whose services are run inside the region (a host equal to or under one of these is
// domestic).
export const DOMESTIC_DOMAINS = Object.freeze([
  'deepseek.com', 'aliyuncs.com', 'aliyun.com', 'bigmodel.cn', 'moonshot.cn', 'volces.com',
  'hunyuan.cloud.tencent.com', 'tencentcloudapi.com', 'minimaxi.com', 'baidubce.com', 'baidu.com',
  'siliconflow.cn', 'xf-yun.com', 'stepfun.com',
]);

// Providers whose services are reached across the border.
export const OVERSEAS_DOMAINS = Object.freeze([
  'openai.com', 'anthropic.com', 'googleapis.com', 'x.ai', 'mistral.ai', 'groq.com', 'openrouter.ai',
  'together.xyz', 'moonshot.ai', 'siliconflow.com', 'z.ai',
]);

function under(host, domain) {
  return host === domain || host.endsWith(`.${domain}`);
}

// Whether the environment (time zone, offset, languages) places the machine in the China region.
// `env` lets a caller hand in the values; by default they are read from the browser. Any failure
// to read them counts as not China.
export function isChinaRegion(env = null) {
  try {
    const zone = env ? env.timeZone : Intl.DateTimeFormat().resolvedOptions().timeZone;
    if (typeof zone === 'string' && zone !== '') {
      if (CHINA_ZONES.includes(zone)) return true;
      if (zone.startsWith('Asia/') && CHINA_CITIES.some((city) => zone.includes(city))) return true;
    }
    const offset = env ? env.offsetMinutes : new Date().getTimezoneOffset();
    if (offset !== -480) return false;
    const languages = env ? (env.languages ?? []) : [...(navigator.languages ?? []), navigator.language];
    const documentLanguage = env ? (env.documentLanguage ?? '') : (document.documentElement.lang ?? '');
    return [...languages, documentLanguage].some((l) => typeof l === 'string' && l.toLowerCase().startsWith('zh'));
  } catch {
    return false;
  }
}

// The host of an endpoint as typed: https:// is assumed without a scheme; text that does not parse
// gives the part before the first "/" and ":".
export function endpointHost(endpoint) {
  const raw = String(endpoint ?? '').trim();
  if (raw === '') return '';
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(raw) ? raw : `https://${raw}`;
  try {
    return new URL(withScheme).hostname.toLowerCase().replace(/^\[|\]$/g, '');
  } catch {
    return raw.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split('/')[0].split(':')[0].toLowerCase();
  }
}

function isPrivateIpv4(host) {
  const m = host.match(/^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || a === 127 || host === '0.0.0.0';
}

// Whether an endpoint's host lies overseas: local and private addresses never do, nor do hosts
// under ".cn" or a domestic provider's domain; a known overseas provider does; every other host
// counts as overseas.
export function isOverseasEndpoint(endpoint) {
  const host = endpointHost(endpoint);
  if (host === '') return false;
  if (host === 'localhost' || host === '::1' || host.endsWith('.local') || isPrivateIpv4(host)) return false;
  if (host.endsWith('.cn')) return false;
  if (DOMESTIC_DOMAINS.some((d) => under(host, d))) return false;
  if (OVERSEAS_DOMAINS.some((d) => under(host, d))) return true;
  return true;
}

// Whether the chosen service is overseas: the on-device preset never is, the opencode service
// always is, a catalogue entry by its region, a custom or unknown preset by its endpoint.
export function isOverseasService(presetId, endpoint, catalogEntry = null, mediaProvider = null) {
  if (presetId === 'local') return false;
  if (mediaProvider) {
    if (mediaProvider.region === 'local') return false;
    if (mediaProvider.region === 'cn' || mediaProvider.region === 'both') return false;
    if (mediaProvider.region === 'global' || mediaProvider.region === 'overseas') return true;
    return isOverseasEndpoint(endpoint);
  }
  if (presetId === 'opencode') return true;
  if (catalogEntry && presetId !== 'custom') return catalogEntry.region === 'global' || catalogEntry.region === 'overseas';
  return isOverseasEndpoint(endpoint);
}
