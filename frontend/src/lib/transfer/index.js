// The transfer engine's public face for the page.
export { TransferEngine } from './engine.js'
export { FINAL_STATES, MAX_KEPT_BLOB_BYTES, isFinal } from './transfer-state.js'
export { offeredEngineVersion } from './negotiation.js'
