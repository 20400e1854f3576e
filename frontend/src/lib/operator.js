// The operator of this deployment: the names and addresses the page links
// to. Every link carries where the visit came from.
export const OPERATOR_NAME = 'Ostrelle'
export const COMMUNITY_NAME = 'Ostrelle Community'
export const HOME_URL = 'https://www.ostrelle.example/?utm_source=vantri'
export const COMMUNITY_URL = 'https://community.ostrelle.example/?utm_source=vantri'
