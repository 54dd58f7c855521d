// Settings of the console build.
export const SUPPORT_ADDRESS = 'support@kelvora.example'
// The setup guide's ad-blocking fallback: a public hosts-format list.
export const DEFAULT_AD_FEED = 'https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts'
