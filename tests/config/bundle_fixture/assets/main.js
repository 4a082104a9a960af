import { twice } from "/assets/util.js";
document.body.dataset.value = String(twice(21));
