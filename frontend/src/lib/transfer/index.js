// The transfer engine's public face for the page.
export { TransferEngine } from './engine.js'
export { FINAL_STATES, isFinal } from './transfer-state.js'
export { offeredEngineVersion } from './negotiation.js'
